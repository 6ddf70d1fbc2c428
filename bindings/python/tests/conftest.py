import threading

import pytest

import orvousb

orvousb.select_backend("sim")


@pytest.fixture(autouse=True)
def clean_bus():
    orvousb.sim.reset()
    yield
    orvousb.sim.reset()


class Collector:
    """Events seen by callbacks, with waiting on a count instead of sleeping."""

    def __init__(self):
        self.events = []
        self.threads = []
        self._changed = threading.Condition()

    def __call__(self, event):
        with self._changed:
            self.events.append(event)
            self.threads.append(threading.get_ident())
            self._changed.notify_all()

    def of(self, kind):
        with self._changed:
            return [e for e in self.events if e.kind == kind]

    def wait(self, kind, count=1, timeout=10.0):
        with self._changed:
            return self._changed.wait_for(lambda: len([e for e in self.events if e.kind == kind]) >= count, timeout)


@pytest.fixture
def collector():
    return Collector()
