"""The loopback test service of the engine's tests (standard library only)."""
