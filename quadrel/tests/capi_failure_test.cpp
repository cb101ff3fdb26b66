// What the C interface reports when something throws in the middle of an operation: the
// handle's error or the caller's buffer names the failure, and only memory running out reads
// "out of memory".
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi/boundary.hpp"
#include "quadrel/quadrel.h"

namespace {

// A byte vocabulary whose tokenize function runs `fault` once armed.
struct Host {
  // One token per byte value: each of the 256 tokens is one byte long and bytes[b] is b, so token
  // id b stands for byte b.
  std::vector<uint32_t> lens = std::vector<uint32_t>(256, 1);
  std::vector<uint8_t> bytes;
  std::function<void()> fault;
  bool armed = false;

  Host() {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<uint8_t>(b));
  }

  // Registered as the C callback with this Host as ctx. Once armed, fault runs before anything is
  // written, so a throwing fault unwinds into the library with out untouched. Otherwise each input
  // byte becomes its own token id; at most cap ids are written, but len is returned either way.
  static size_t tokenize(const void* ctx, const uint8_t* in, size_t len, uint32_t* out, size_t cap) {
    const auto* host = static_cast<const Host*>(ctx);
    if (host->armed) host->fault();
    for (size_t i = 0; i < len && i < cap; ++i) out[i] = in[i];
    return len;
  }

  QdlTokenizer* tokenizer() const {
    QdlTokenizerInit init;
    // Zeroing first leaves every field not assigned below at zero or null.
    std::memset(&init, 0, sizeof init);
    init.vocab_size = 256;
    init.eos_id = 0;
    init.token_lens = lens.data();
    init.token_bytes = bytes.data();
    init.tokenize_fn = &Host::tokenize;
    init.tokenize_context = this;
    char err[128] = {0};
    QdlTokenizer* tok = qdl_new_tokenizer(&init, err, sizeof err);
    EXPECT_NE(tok, nullptr) << err;
    return tok;
  }
};

struct FaultCase {
  const char* name;
  std::function<void()> fault;
  const char* error;
};

// Each case pairs a thrown value with the first line the error must read: a std::exception's
// what() after "panic: ", std::bad_alloc as "out of memory", and a thrown int as "panic: unknown
// failure".
const FaultCase kFaults[] = {
    {"exception", [] { throw std::runtime_error("host tokenizer broke"); }, "panic: host tokenizer broke"},
    {"out_of_memory", [] { throw std::bad_alloc(); }, "out of memory"},
    {"non_exception", [] { throw 7; }, "panic: unknown failure"},
};

TEST(CapiFailure, HostTokenizerThatThrowsEndsTheConstraintWithTheFailure) {
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.name);
    Host host;
    host.fault = c.fault;
    QdlTokenizer* tok = host.tokenizer();
    ASSERT_NE(tok, nullptr);
    QdlConstraintInit init;
    qdl_constraint_init_set_defaults(&init, tok);
    init.stderr_log_level = 0;
    init.ff_tokens = true;
    QdlConstraint* cc = qdl_new_constraint_regex(&init, "xyz[0-9]");
    ASSERT_NE(cc, nullptr);
    ASSERT_EQ(qdl_get_error(cc), nullptr);
    // Arming only after the constraint exists means any tokenize call made while building it still
    // succeeds.
    host.armed = true;
    QdlMaskResult res;
    // The throw from the host tokenizer must come back as a -1 return with the error recorded on
    // the handle, not escape through the C call.
    EXPECT_EQ(qdl_compute_mask(cc, &res), -1);
    ASSERT_NE(qdl_get_error(cc), nullptr);
    // The failure's text, then the parser state.
    const std::string error = qdl_get_error(cc);
    // Only the text before the first newline is compared; whatever follows it is not checked.
    EXPECT_EQ(error.substr(0, error.find('\n')), c.error);
    qdl_free_constraint(cc);
    qdl_free_tokenizer(tok);
  }
}

TEST(CapiFailure, FailureTextIsWrittenWithoutAllocatingAndCutToTheBuffer) {
  using vantro::base::Failure;
  struct Case {
    Failure failure;
    std::size_t len;
    std::string text;
  } cases[] = {
      {{Failure::Kind::Exception, "host tokenizer broke"}, 128, "panic: host tokenizer broke"},
      {{Failure::Kind::Exception, "host tokenizer broke"}, 12, "panic: host"},
      {{Failure::Kind::Exception, "host tokenizer broke"}, 8, "panic: "},
      {{Failure::Kind::Exception, "host tokenizer broke"}, 4, "pan"},
      {{Failure::Kind::Exception, "caf\xC3\xA9"}, 12, "panic: caf"},  // never half a character
      {{Failure::Kind::OutOfMemory, "std::bad_alloc"}, 64, "out of memory"},
      {{Failure::Kind::Unknown, {}}, 64, "panic: non-string panic!()"},
  };
  // Each expected text fits len minus one byte for the terminator: "panic: host" is 11 bytes in
  // 12. The "caf\xC3\xA9" case needs 12 bytes of text plus a NUL, so the two-byte character is
  // dropped whole and "panic: caf" is left.
  for (const auto& c : cases) {
    // The buffer is filled with 'x' and has no terminator, so the std::string below ends only at a
    // NUL that write_failure wrote, which also checks that one lands inside the buffer.
    std::vector<char> buf(c.len, 'x');
    quadrel::capi::write_failure(buf.data(), buf.size(), c.failure);
    EXPECT_EQ(std::string(buf.data()), c.text) << c.len;
    // failure_text gives the uncut text; the written text must be a prefix of it, so cutting only
    // removes the tail.
    EXPECT_EQ(quadrel::capi::failure_text(c.failure).substr(0, c.text.size()), c.text) << "the same text as failure_text";
  }
  // A null buffer with a nonzero size must be handled without writing; the test passes if this
  // returns.
  quadrel::capi::write_failure(nullptr, 16, {Failure::Kind::OutOfMemory, {}});  // nothing to write into
}

}  // namespace
