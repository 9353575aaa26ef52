"""Programs on different machines, played by processes on loopback: each
reaches the others only through a Zenoh router, as a client configured by the
environment variables or by a configuration file; the router is killed and
started again on the same port while they run."""

import json
import os

import pytest
import yaml
import zenoh

from children import run_program
from loopback import free_port, loopback_dict
from routerhelp import CLIENT_PRELUDE, Child, Router, environment

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "routed.py")

# A router that comes back is found again by the clients' own retries, which
# start about a second apart; this bound leaves room for several of them.
RECONNECT_BOUND = 20.0

PUBLISHER = """
pub = Publisher("routed/chatter", qos={"reliability": "reliable", "congestion_control": "block"})
state = {"epoch": "before"}
sent = {}
stop = threading.Event()

def publish_until_stopped():
    while not stop.wait(0.02):
        epoch = state["epoch"]
        pub.publish({"epoch": epoch, "n": sent.get(epoch, 0)})
        sent[epoch] = sent.get(epoch, 0) + 1

worker = threading.Thread(target=publish_until_stopped)
worker.start()
"""

SUBSCRIBER = """
sub = Subscriber("routed/chatter", buffer_size=100000)

def epochs():
    return {m["epoch"] for m in sub.get_buffer()}
"""

SERVICE = """
def add(request):
    if request is None:  # the probe of wait_for_service
        return None
    return {"sum": request["a"] + request["b"]}

srv = Service("routed/add", add)
"""


@pytest.fixture
def router():
    """A router on a free loopback port."""
    r = Router(free_port())
    r.start()
    yield r
    r.kill()


@pytest.fixture
def spawn():
    """Starts library programs with the environment given; every one still
    running at the end is asked to exit, and killed if it does not."""
    children = []

    def start(env, name="client"):
        child = Child(CLIENT_PRELUDE, env=env, name=name)
        children.append(child)
        return child

    yield start
    for child in children:
        child.close()


def client_env(router):
    return environment(ZENOH_MODE="client", ZENOH_ROUTER=router.endpoint)


def file_env(path):
    return environment(TESSMIR_ZENOH_CONFIG=str(path))


def client_file(directory, router, suffix):
    config = loopback_dict(connect_port=router.port, mode="client")
    path = directory / f"client{suffix}"
    path.write_text(json.dumps(config) if suffix == ".json" else yaml.safe_dump(config))
    return path


def opens_on_loopback(child, opened_line):
    """The program's shared session, opened as `opened_line` says, is linked
    to the router alone and holds no UDP socket: it does not scout by
    multicast."""
    child.expect_log(opened_line)
    assert child.ask("len(tessmir.get_session().info.routers_zid())") == 1
    assert child.ask("list(tessmir.get_session().info.peers_zid())") == []
    assert child.ask("udp_sockets()") == []


def test_messages_cross_the_router_and_flow_again_after_its_restart(router, spawn):
    sub = spawn(client_env(router), name="subscriber")
    pub = spawn(client_env(router), name="publisher")
    sub.send(SUBSCRIBER)
    pub.send(PUBLISHER)
    assert sub.answer(timeout=30) is None and pub.answer(timeout=30) is None
    for child in (sub, pub):
        opens_on_loopback(child, "INFO|tessmir.core.session|Created shared Zenoh session in client mode")

    assert sub.ask("until(lambda: 'before' in epochs(), 10.0)") is True

    # While the router is away, reliable publications with the blocking
    # congestion control go on at once, without an error, and reach nobody.
    router.kill()
    pub.ask("state['epoch'] = 'away'")
    assert pub.ask("until(lambda: sent.get('away', 0) >= 10, 10.0)") is True
    pub.ask("state['epoch'] = 'after'")
    router.start()
    assert sub.ask(f"until(lambda: 'after' in epochs(), {RECONNECT_BOUND})", timeout=30) is True
    assert "away" not in sub.ask("epochs()")

    pub.ask("stop.set(); worker.join(5.0)")
    assert pub.ask("pub.get_stats()['publish_count'] == sum(sent.values())") is True
    for child in (sub, pub):
        assert child.close() == 0
        assert not [l for l in child.log() if l.startswith("ERROR|")]


def test_service_through_the_router_configured_by_files(router, spawn, tmp_path):
    yaml_file = client_file(tmp_path, router, ".yaml")
    json_file = client_file(tmp_path, router, ".json")
    client = spawn(file_env(yaml_file), name="service client")
    client.ask("client = ServiceClient('routed/add', timeout=2.0)")
    opens_on_loopback(client, f"INFO|tessmir.core.session|Created shared Zenoh session from config file: {yaml_file}")
    assert client.ask("client.wait_for_service(0.3)") is False

    # The client waits through the router for a service that starts later.
    client.send("client.wait_for_service(30.0)")
    service = spawn(file_env(json_file), name="service")
    service.ask(SERVICE, timeout=30)
    opens_on_loopback(service, f"INFO|tessmir.core.session|Created shared Zenoh session from config file: {json_file}")
    assert client.answer(timeout=40) is True
    assert client.ask("client.call({'a': 2, 'b': 3})") == {"sum": 5}

    router.kill()
    assert client.ask("client.call({'a': 1, 'b': 1}, timeout=0.5)") is None
    assert client.ask("client.wait_for_service(0.5)") is False
    router.start()
    assert client.ask(
        f"until(lambda: client.call({{'a': 4, 'b': 5}}, timeout=0.5) == {{'sum': 9}}, {RECONNECT_BOUND})",
        timeout=30,
    ) is True
    assert client.ask("client.wait_for_service(5.0)") is True

    assert client.close() == 0 and service.close() == 0
    assert not [l for l in service.log() if l.startswith(("WARNING|", "ERROR|"))]


def test_a_program_started_before_its_router_opens_at_the_next_attempt(monkeypatch, logs):
    # Zenoh's client gives up at once when no router answers; the session
    # manager keeps no half-open state, so the next object tries again.
    import tessmir
    from tessmir.api.publisher import Publisher

    router = Router(free_port())
    monkeypatch.delenv("TESSMIR_ZENOH_CONFIG")
    monkeypatch.setenv("ZENOH_MODE", "client")
    monkeypatch.setenv("ZENOH_ROUTER", router.endpoint)
    with pytest.raises(zenoh.ZError):
        Publisher("routed/early")
    assert logs.messages("error")[0].startswith("Failed to create Zenoh session: ")

    router.start()
    try:
        Publisher("routed/early")
        assert len(tessmir.get_session().info.routers_zid()) == 1
    finally:
        tessmir.cleanup_session()
        router.kill()


def test_the_routed_example_runs_on_loopback():
    out = run_program(EXAMPLE, timeout=90, env=environment())
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert "reply: {'sum': 5}" in lines
    assert lines[-1] == "Messages and calls went through the router, before and after its restart."
