// Thread names as the operating system keeps them: Linux stores at most 15 bytes of a name, so a
// longer name is cut to its first 15 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantro::base {

inline constexpr std::size_t kOsThreadNameBytes = 15;

// The part of `name` the operating system keeps.
std::string_view os_thread_name(std::string_view name);

// Names the calling thread (its first 15 bytes).
void name_this_thread(std::string_view name);

// The calling thread's name as the operating system holds it; empty when it has none.
std::string this_thread_name();

}  // namespace vantro::base
