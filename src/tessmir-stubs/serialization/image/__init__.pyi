from tessmir.serialization.image import depth as depth
from tessmir.serialization.image import rgb as rgb
from tessmir.serialization.image import utils as utils
from tessmir.serialization.image.depth import deserialize_depth, serialize_depth
from tessmir.serialization.image.rgb import deserialize_image, serialize_image

__all__ = ["serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth"]
