"""What the servers received, kept per tag so that tests can ask for it."""

import threading

_lock = threading.Lock()
_entries = {}


def record(tag, entry):
    with _lock:
        _entries.setdefault(tag, []).append(entry)


def read(tag):
    with _lock:
        return list(_entries.get(tag, []))
