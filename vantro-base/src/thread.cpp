/*
 * Names OS threads, cutting each name to kOsThreadNameBytes bytes; the cut may split a multi-byte
 * character.
 */
#include "vantro/base/thread.hpp"

#include <pthread.h>

namespace vantro::base {

std::string_view os_thread_name(std::string_view name) { return name.substr(0, kOsThreadNameBytes); }

void name_this_thread(std::string_view name) {
  const std::string os_name(os_thread_name(name));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string this_thread_name() {
  char buffer[kOsThreadNameBytes + 1] = {};
  // If the name cannot be read, it comes back empty.
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace vantro::base
