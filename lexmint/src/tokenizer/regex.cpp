// Compiles regex patterns with PCRE2 and lists every non-overlapping match as a byte range. A
// pattern first passes through adapt_regex_pattern, which spells \s, \S, \w and \W with Unicode
// properties. It is then compiled in UTF mode, with JIT where available. SysRegex owns the
// compiled code and recompiles it on copy. Searches borrow per-thread match data and limits from
// scratch(), and a pattern equal to the byte-level word pattern skips PCRE2 for a dedicated
// scanner.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "lexmint/regex.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <memory>

#include "lexmint/unicode.hpp"
#include "lexmint/word_scanner.hpp"
#include "vantro/base/try.hpp"

namespace lexmint {

namespace {

// Members of a word character without brackets, so it can be spliced into a class that already
// exists; it is the same set as is_word_char in unicode.cpp.
constexpr std::string_view kWordClass = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  // A negative count means the code is unknown or the message did not fit the buffer.
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Compile errors that are not about the pattern's syntax.
bool is_compile_failure(int code) {
  switch (code) {
    case PCRE2_ERROR_HEAP_FAILED:
    case PCRE2_ERROR_PATTERN_TOO_LARGE:
    case PCRE2_ERROR_PATTERN_TOO_COMPLICATED:
    case PCRE2_ERROR_PARENTHESES_NEST_TOO_DEEP:
    case PCRE2_ERROR_PATTERN_STRING_TOO_LONG:
    case PCRE2_ERROR_INTERNAL_PARSED_OVERFLOW:
      // These are reported without the error offset, since the offset says nothing about where the
      // pattern is wrong.
      return true;
    default:
      return false;
  }
}

// Per-thread search state: a match context with the limits and a JIT stack.
struct SearchScratch {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* match_data = nullptr;  // only the whole-match pair is read
  SearchScratch() {
    match_data = pcre2_match_data_create(16, nullptr);
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, SysRegex::kMatchLimit);
    // 64 * 1024 KiB caps the interpreter's heap use at 64 MiB per match.
    pcre2_set_heap_limit(context, 64 * 1024);  // KiB
    // The JIT stack starts at 32 KiB and grows to at most 1 MiB; if it cannot be created, the
    // context is left with the default JIT stack.
    jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~SearchScratch() {
    pcre2_match_data_free(match_data);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
};

SearchScratch& scratch() {
  // thread_local gives each thread its own scratch, so concurrent find_all calls on one shared
  // SysRegex never share match data.
  thread_local SearchScratch s;
  return s;
}

// Returns the compiled code as an owned void*, which the SysRegex holding it frees with
// pcre2_code_free.
Result<void*> compile(const std::string& pattern) {
  std::string adapted = adapt_regex_pattern(pattern);
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> ctx(
      pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
  pcre2_set_parens_nest_limit(ctx.get(), SysRegex::kNestLimit);
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(adapted.data()), adapted.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, ctx.get());
  if (code == nullptr) {
    if (is_compile_failure(err)) {
      return make_error(ErrorKind::Regex, fmt::format("Error compiling regex: {}", error_text(err)));
    }
    return make_error(ErrorKind::Regex, fmt::format("Parsing error at position {}: {}", offset, error_text(err)));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
  return static_cast<void*>(code);
}

}  // namespace

// Outside a class \w becomes a bracketed class, and inside one it becomes the bare member list, so
// "[\w-]" becomes "[" + kWordClass + "-]". Other escapes are copied as pairs, so "\[" never opens
// a class, and a lone trailing backslash is copied as a plain character.
std::string adapt_regex_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      if (e == 'Q') {  // \Q...\E copied verbatim
        std::size_t end = p.find("\\E", i + 2);
        std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        // The loop's ++i then lands just past \E; an unterminated \Q copies the rest of the
        // pattern.
        i = stop - 1;
        continue;
      }
      ++i;
      switch (e) {
        case 's': out += "\\p{White_Space}"; break;
        case 'S': out += "\\P{White_Space}"; break;
        case 'w':
          if (in_class) {
            out += kWordClass;
          } else {
            out += '[';
            out += kWordClass;
            out += ']';
          }
          break;
        case 'W':
          if (in_class) {
            out += "\\W";  // a negated union cannot be spelled inside a class
          } else {
            out += "[^";
            out += kWordClass;
            out += ']';
          }
          break;
        default:
          out += '\\';
          out += e;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A leading '^' and a ']' right after the opening are literal members.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // POSIX class [:name:]
      std::size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(p.substr(i, end + 2 - i));
        // Jumps to the closing ':]' so that its ']' does not close the enclosing class; with no
        // ':]' the '[' is copied as an ordinary member.
        i = end + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

Result<SysRegex> SysRegex::create(std::string_view pattern) {
  SysRegex re;
  re.pattern_ = std::string(pattern);
  VANTRO_TRY_ASSIGN(auto code, compile(re.pattern_));
  re.code_ = code;
  // Only an exact match with the byte-level word pattern lets find_all use scan_byte_level_words
  // instead of PCRE2.
  re.byte_level_words_ = pattern == byte_level_word_pattern();
  return re;
}

SysRegex::SysRegex(const SysRegex& other) : pattern_(other.pattern_), byte_level_words_(other.byte_level_words_) {
  // Copies never share compiled code; each holds its own compilation, and a null code_ makes
  // find_all return no matches.
  auto code = compile(pattern_);
  code_ = code ? *code : nullptr;  // compiled once already, so this succeeds
}

SysRegex& SysRegex::operator=(const SysRegex& other) {
  if (this != &other) {
    // Copies first, then move-assigns, so the old code is freed only after the new compile.
    SysRegex copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SysRegex::SysRegex(SysRegex&& other) noexcept
    : pattern_(std::move(other.pattern_)), code_(other.code_), byte_level_words_(other.byte_level_words_) {
  // The source's destructor then frees nothing.
  other.code_ = nullptr;
}

SysRegex& SysRegex::operator=(SysRegex&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(as_code(code_));
    pattern_ = std::move(other.pattern_);
    code_ = other.code_;
    byte_level_words_ = other.byte_level_words_;
    other.code_ = nullptr;
  }
  return *this;
}

SysRegex::~SysRegex() { pcre2_code_free(as_code(code_)); }

std::vector<Offsets> SysRegex::find_all(std::string_view text) const {
  std::vector<Offsets> out;
  // UTF-8 is checked once here, and that lets each search below skip the check. Invalid input or
  // missing code gives an empty list.
  if (code_ == nullptr || !unicode::is_valid_utf8(text)) return out;
  if (byte_level_words_ && fast_paths_enabled()) {
    scan_byte_level_words(text, [&](std::size_t start, std::size_t end) { out.emplace_back(start, end); });
    return out;
  }
  SearchScratch& s = scratch();
  if (s.match_data == nullptr || s.context == nullptr) return out;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // JIT-compiled code is run directly, past the checks the general entry repeats on every call.
  std::size_t jit_size = 0;
  const bool jit = pcre2_pattern_info(as_code(code_), PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
  std::size_t pos = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  // Using <= lets an empty match at the very end of the text be found.
  while (pos <= text.size()) {
    // rc 0: a match with more groups than the ovector holds; the whole-match pair is still set.
    const int rc = jit ? pcre2_jit_match(as_code(code_), subject, text.size(), pos, 0, s.match_data, s.context)
                       : pcre2_match(as_code(code_), subject, text.size(), pos, PCRE2_NO_UTF_CHECK, s.match_data,
                                     s.context);
    if (rc < 0) break;  // no match, or a limit was hit: the list ends here
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.match_data);
    std::size_t start = ov[0], end = ov[1];
    if (end < start) break;  // \K games; treat as the end of the matches
    // An empty match is recorded unless it starts where the last match ended. For "a*" on "ab" the
    // list is {0,1}, {2,2}, because the empty match at 1 is dropped. Advancing by a whole UTF-8
    // character keeps pos on a character boundary, which the skipped UTF check requires.
    if (start == end) {
      if (!(have_last && start == last_end)) {
        out.emplace_back(start, end);
        have_last = true;
        last_end = end;
      }
      if (start >= text.size()) break;
      pos = start + unicode::utf8_len(static_cast<unsigned char>(text[start]));
      continue;
    }
    out.emplace_back(start, end);
    have_last = true;
    last_end = end;
    pos = end;
  }
  return out;
}

// Puts a backslash before each listed ASCII metacharacter, so "a.b" becomes "a\.b". Bytes of
// multi-byte UTF-8 characters never match a case and pass through unchanged.
std::string escape_regex_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    switch (c) {
      case '#': case '$': case '&': case '(': case ')': case '*': case '+': case '-': case '.':
      case '?': case '[': case '\\': case ']': case '^': case '{': case '|': case '}': case '~':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

}  // namespace lexmint
