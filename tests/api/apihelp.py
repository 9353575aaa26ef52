"""Helpers for the communication objects' tests: bounded waiting, and
stand-ins for the few Zenoh objects whose exact use must be seen."""


from waiting import send_until_received, until  # noqa: F401  (re-exported)


class FakeZenohEntity:
    """What declare_* returns: records undeclarations; a second one fails the
    way Zenoh's do."""

    def __init__(self, kind, args, kwargs):
        self.kind = kind
        self.args = args
        self.kwargs = kwargs
        self.puts = []
        self.undeclared = 0
        self.fail_put = None

    def put(self, payload):
        if self.fail_put is not None:
            raise self.fail_put
        if self.undeclared:
            raise RuntimeError(f"Undeclared {self.kind}")
        self.puts.append(payload)

    def undeclare(self):
        self.undeclared += 1
        if self.undeclared > 1:
            raise RuntimeError(f"Undeclared {self.kind}")


class RecordingSession:
    """A Zenoh session stand-in that records every declaration."""

    def __init__(self):
        self.declared = []
        self.fail_declare = None
        self.queries = []
        self.replies = []  # what every get answers

    def get(self, *args, **kwargs):
        self.queries.append((args, kwargs))
        return iter(list(self.replies))

    def _declare(self, kind, args, kwargs):
        if self.fail_declare is not None:
            raise self.fail_declare
        entity = FakeZenohEntity(kind, args, kwargs)
        self.declared.append(entity)
        return entity

    def declare_publisher(self, *args, **kwargs):
        return self._declare("publisher", args, kwargs)

    def declare_subscriber(self, *args, **kwargs):
        return self._declare("subscriber", args, kwargs)

    def declare_queryable(self, *args, **kwargs):
        return self._declare("queryable", args, kwargs)


class SessionProxy:
    """The real shared session, recording the entities declared on it."""

    def __init__(self, session):
        self._session = session
        self.declared = []

    def _declare(self, kind, *args, **kwargs):
        entity = getattr(self._session, kind)(*args, **kwargs)
        self.declared.append(entity)
        return entity

    def declare_publisher(self, *args, **kwargs):
        return self._declare("declare_publisher", *args, **kwargs)

    def declare_subscriber(self, *args, **kwargs):
        return self._declare("declare_subscriber", *args, **kwargs)

    def declare_queryable(self, *args, **kwargs):
        return self._declare("declare_queryable", *args, **kwargs)


class FakePayload:
    def __init__(self, data):
        self.data = data

    def to_bytes(self):
        if isinstance(self.data, Exception):
            raise self.data
        return self.data


class FakeSample:
    def __init__(self, data):
        self.payload = FakePayload(data)


class FakeReply:
    """A reply of a query: `ok` holds a sample, or `err` an error."""

    def __init__(self, data=None, err=None):
        self.ok = None
        if err is None:
            self.ok = FakeSample(data)
            if data is None:
                self.ok.payload = None
        self.err = err


class FakeQuery:
    """A query as the queryable callback sees it; records its replies."""

    def __init__(self, data=None, fail_replies=0):
        self.payload = None if data is None else FakePayload(data)
        self.replies = []
        self.fail_replies = fail_replies

    def reply(self, key_expr, payload):
        if self.fail_replies:
            self.fail_replies -= 1
            raise RuntimeError("reply refused")
        self.replies.append((key_expr, payload))

