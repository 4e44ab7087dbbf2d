"""Each module here is one service of the test service: it defines register(router)."""
