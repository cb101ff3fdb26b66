namespace vantro::engine {}
