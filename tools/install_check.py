"""A user's program, run by tools/install-check.sh with the library installed
from a wheel into a fresh environment, from a folder outside the checkout:
it imports nothing from the checkout, and two processes of it on loopback each
publish to the other, a greeting one way and an image, which travels as a
JPEG, the other.

    python install_check.py CHECKOUT
"""

import os
import queue
import subprocess
import sys

import numpy as np

import tessmir
from tessmir import Publisher, Subscriber, ZenohConfig

from loopback import free_port, loopback_dict  # the suite's, copied beside this file

ANSWER_WAIT = 20.0  # seconds for the other process to be heard, at the most
REPEAT = 0.2  # seconds between sends: a sample sent before the peers are linked is lost
GREETING = {"hello": "from the second process"}
IMAGE = np.random.default_rng(1).integers(0, 256, (48, 64, 3), dtype=np.uint8)


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return os.path.commonpath([path, folder]) == folder


def open_loopback_session(listen_port, connect_port=None):
    config = loopback_dict(listen_port=listen_port, connect_port=connect_port)
    tessmir.get_session(ZenohConfig(extra_config=config))


def check_installed(checkout):
    from_checkout = [p for p in sys.path if inside(p or os.getcwd(), checkout)]
    assert not from_checkout, f"the checkout is on the import path: {from_checkout}"
    assert sys.prefix != sys.base_prefix, "not run in a virtual environment"
    assert inside(tessmir.__file__, sys.prefix), f"tessmir imported from {tessmir.__file__}"
    assert b"\xff\xd8\xff" in tessmir.serialize_auto(IMAGE), "the image is not sent as a JPEG"


def first_image(inbox, greeting):
    """Greets until the image arrives (the second process's part)."""
    for _ in range(int(ANSWER_WAIT / REPEAT)):
        greeting.publish(GREETING)
        try:
            return inbox.get(timeout=REPEAT)
        except queue.Empty:
            pass
    sys.exit(f"no image within {ANSWER_WAIT} s")


def second_process(parent_port):
    open_loopback_session(None, connect_port=parent_port)
    inbox = queue.Queue()
    images = Subscriber("install_check/image", callback=inbox.put)
    image = first_image(inbox, Publisher("install_check/greeting"))
    images.shutdown()
    assert isinstance(image, np.ndarray), f"received {type(image)}"
    assert (image.shape, image.dtype) == (IMAGE.shape, IMAGE.dtype), image


def first_process(checkout):
    check_installed(checkout)
    port = free_port()
    open_loopback_session(port)
    inbox = queue.Queue()
    greetings = Subscriber("install_check/greeting", callback=inbox.put)
    image = Publisher("install_check/image")
    peer = subprocess.Popen([sys.executable, __file__, "--second", str(port)])
    try:
        try:
            greeting = inbox.get(timeout=ANSWER_WAIT)
        except queue.Empty:
            sys.exit(f"no greeting within {ANSWER_WAIT} s")
        assert greeting == GREETING, greeting
        for _ in range(int(ANSWER_WAIT / REPEAT)):  # until the image arrived and it ended
            image.publish(IMAGE)
            try:
                code = peer.wait(timeout=REPEAT)
                break
            except subprocess.TimeoutExpired:
                pass
        else:
            sys.exit(f"the second process did not end within {ANSWER_WAIT} s")
        assert code == 0, f"the second process ended with {code}"
    finally:
        peer.kill()
        peer.wait(timeout=ANSWER_WAIT)
        greetings.shutdown()
    print(f"install check passed: tessmir from {tessmir.__file__}")


if __name__ == "__main__":
    if sys.argv[1] == "--second":
        second_process(int(sys.argv[2]))
    else:
        first_process(sys.argv[1])
