from tessmir.serialization.protobuf import image_pb2 as image_pb2
from tessmir.serialization.protobuf import imu_pb2 as imu_pb2
from tessmir.serialization.protobuf import lidar2d_pb2 as lidar2d_pb2
