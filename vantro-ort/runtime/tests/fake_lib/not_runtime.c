/* A shared library that is not a runtime library: it has no OrtGetApiBase. */
int vantro_not_runtime_marker(void) { return 7; }
