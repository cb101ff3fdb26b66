// The test module's factory: a scripted engine read from "vantro-test-engine.txt" in the model
// directory. It lets the Python tests drive the front end through tokens, failures, crashes and
// waits without a model. One directive per line:
//   load fail <message> | load crash       the load fails with the message, or throws
//   token <id> <bytes>                     a generated token; bytes may hold \xNN escapes
//   finish <reason text>                   the last token's finish reason (default max_tokens)
//   prefix <n>                             prefix_cache_hit_len of the result
//   fail_after <n> <message>               generation fails after n tokens
//   crash_after <n>                        generation throws after n tokens
//   gate <fifo>                            generation first reads one byte from the fifo
//   release_delay_ms <n>                   releasing the engine takes this long
//   tokenize fail <message>                tokenize fails with the message
//   echo_options                           the result text shows the request's options and
//                                          prefix_cache_hit_len the configured page size
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "module_factory.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"
#include "vantro/python/utf8_stream.hpp"

namespace vantro::python {
namespace {

using engine::EngineError;
using engine::FinishReason;

// One scripted token: its id and its raw bytes after unescaping. The bytes of consecutive tokens
// are joined before decoding, so a token may hold only part of a UTF-8 character.
struct Token {
  engine::TokenId id;
  std::string bytes;
};

// Settings gathered from the script. Every directive except `token` overwrites the earlier value;
// `token` appends. An empty `gate` means no gate, and empty optionals mean no scripted failure.
struct Script {
  std::vector<Token> tokens;
  FinishReason finish;
  std::uint64_t prefix = 0;
  std::optional<std::pair<std::size_t, std::string>> fail_after;
  std::optional<std::size_t> crash_after;
  std::string gate;
  int release_delay_ms = 0;
  std::optional<std::string> tokenize_failure;
  bool echo_options = false;
};

// Turns `\xNN` into one byte and `\s` into a space; every other character, including a lone
// backslash, is copied as it is. For example, `a\x41\s` becomes "aA ". A space has to be written
// as `\s` at the start of the bytes because `rest_of` drops leading whitespace.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The check `i + 3 < s.size()` makes sure both hex digits exist; a cut-off `\x4` at the end is
    // copied literally.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
      // Together with the loop's `++i`, this skips all four characters of the escape.
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 's') {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

FinishReason parse_finish(const std::string& text) {
  using K = FinishReason::Kind;
  if (text == "max_tokens") return {K::MaxTokens};
  if (text == "eos_token") return {K::EosToken};
  if (text == "length") return {K::Length};
  if (text == "tool_calls") return {K::ToolCalls};
  // "stop_sequence:" is 14 characters long, so `substr(14)` is the index: "stop_sequence:2" gives
  // `stop_sequence(2)`.
  if (text.starts_with("stop_sequence:")) return FinishReason::stop_sequence(std::stoul(text.substr(14)));
  // This exception is not caught in `read_script`, so it leaves the factory call.
  throw std::invalid_argument("unknown finish reason " + text);
}

// Skips the whitespace after the last word that was read and returns the rest of the line, keeping
// its inner and trailing spaces.
std::string rest_of(std::istringstream& line) {
  std::string rest;
  std::getline(line >> std::ws, rest);
  return rest;
}

// `crash` is checked before `failure` by the factory, so `load crash` wins over any failure.
struct LoadOutcome {
  Script script;
  std::optional<std::string> failure;
  bool crash = false;
};

// Blank lines and lines whose first word starts with '#' are skipped. An unknown directive records
// a failure but reading goes on, so a later `load fail` message replaces it. A missing file yields
// a failure and an empty script.
LoadOutcome read_script(const std::filesystem::path& path) {
  LoadOutcome out;
  std::ifstream in(path);
  if (!in) {
    out.failure = fmt::format("no test engine script at {}", path.string());
    return out;
  }
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream line(text);
    std::string word;
    if (!(line >> word) || word.starts_with("#")) continue;
    Script& s = out.script;
    if (word == "load") {
      std::string how;
      line >> how;
      // Any word after `load` other than `crash` or `fail` has no effect.
      if (how == "crash") out.crash = true;
      if (how == "fail") out.failure = rest_of(line);
    } else if (word == "token") {
      std::uint64_t id = 0;
      line >> id;
      s.tokens.push_back({static_cast<engine::TokenId>(id), unescape(rest_of(line))});
    } else if (word == "finish") {
      s.finish = parse_finish(rest_of(line));
    } else if (word == "prefix") {
      line >> s.prefix;
    } else if (word == "fail_after") {
      std::size_t n = 0;
      line >> n;
      s.fail_after.emplace(n, rest_of(line));
    } else if (word == "crash_after") {
      std::size_t n = 0;
      line >> n;
      s.crash_after = n;
    } else if (word == "gate") {
      s.gate = rest_of(line);
    } else if (word == "release_delay_ms") {
      line >> s.release_delay_ms;
    } else if (word == "tokenize") {
      std::string how;
      // The word after `tokenize` is read but not checked; any word enables the failure, with the
      // rest of the line as its message.
      line >> how;
      s.tokenize_failure = rest_of(line);
    } else if (word == "echo_options") {
      s.echo_options = true;
    } else {
      out.failure = "unknown test engine directive: " + word;
    }
  }
  return out;
}

// Lists only the stop entries that hold strings, joined by '|' inside brackets. A missing seed
// shows as None.
std::string describe(const engine::GenerateOptions& o) {
  std::vector<std::string> stop;
  for (const auto& entry : o.stop)
    if (const auto* text = std::get_if<std::string>(&entry.entry)) stop.push_back(*text);
  return fmt::format("greedy={} temperature={} top_p={} top_k={} seed={} max_new_tokens={} stop={}",
                     o.greedy, display::float_display(o.temperature), display::float_display(o.top_p),
                     o.top_k, o.seed ? std::to_string(*o.seed) : "None", o.max_new_tokens,
                     fmt::format("[{}]", fmt::join(stop, "|")));
}

class ScriptedEngine final : public EngineBackend {
 public:
  explicit ScriptedEngine(Script script) : script_(std::move(script)) {}
  // The sleep in the destructor makes releasing the engine take `release_delay_ms`.
  ~ScriptedEngine() override {
    if (script_.release_delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(script_.release_delay_ms));
  }

  std::expected<engine::GenerateResult, EngineError> generate(engine::GenerateRequest request) override {
    return run(request, nullptr);
  }
  std::expected<engine::GenerateResult, EngineError> generate_stream(
      engine::GenerateRequest request, const engine::TokenCallback& callback) override {
    return run(request, &callback);
  }
  std::expected<std::vector<engine::TokenId>, EngineError> tokenize(std::string_view text) override {
    if (script_.tokenize_failure) return std::unexpected(EngineError::message(*script_.tokenize_failure));
    std::vector<engine::TokenId> ids;
    // One id per byte, equal to the byte's value: "hi" gives [104, 105].
    for (unsigned char c : text) ids.push_back(c);
    return ids;
  }

 private:
  // Opening a FIFO read-only blocks until a writer opens it. The loop then retries reads that
  // return an error; a byte or end of file ends the wait.
  void pass_gate() const {
    if (script_.gate.empty()) return;
    const int fd = ::open(script_.gate.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open gate " + script_.gate);
    char byte;
    while (::read(fd, &byte, 1) < 0) {
    }
    ::close(fd);
  }

  std::expected<engine::GenerateResult, EngineError> run(const engine::GenerateRequest& request,
                                                          const engine::TokenCallback* callback) {
    pass_gate();
    // The output is capped by `max_new_tokens`. With 5 scripted tokens and a limit of 3, `count`
    // is 3 and `finish` is the default `FinishReason{}` instead of the scripted reason.
    const std::size_t count = std::min<std::size_t>(script_.tokens.size(), request.options.max_new_tokens);
    FinishReason finish = count < script_.tokens.size() ? FinishReason{} : script_.finish;
    engine::GenerateResult result;
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
      // The crash and failure checks run before token `i` is emitted, so `crash_after 2` delivers
      // tokens 0 and 1 first. When both are set to the same count, the crash wins.
      if (script_.crash_after && *script_.crash_after == i)
        throw std::runtime_error("scripted crash in the engine");
      if (script_.fail_after && script_.fail_after->first == i)
        return std::unexpected(EngineError::message(script_.fail_after->second));
      const Token& token = script_.tokens[i];
      bytes += token.bytes;
      result.token_ids.push_back(token.id);
      if (callback) {
        engine::StreamEvent event{token.bytes, token.id, std::nullopt};
        // Only the last streamed event carries the finish reason.
        if (i + 1 == count) event.finish_reason = finish;
        VANTRO_TRY((*callback)(event));
      }
    }
    // A threshold at or beyond `count` still fires once every token has been emitted. For example,
    // `fail_after 10` with 3 tokens streams 3 tokens and then fails.
    if (script_.crash_after && *script_.crash_after >= count) throw std::runtime_error("scripted crash in the engine");
    if (script_.fail_after && script_.fail_after->first >= count)
      return std::unexpected(EngineError::message(script_.fail_after->second));
    // Decoding the joined bytes lets a character split across tokens come out whole; invalid bytes
    // become U+FFFD.
    result.text = script_.echo_options ? describe(request.options) : utf8_lossy(bytes);
    result.finish_reason = finish;
    result.prefix_cache_hit_len = script_.prefix;
    return result;
  }

  Script script_;
};

}  // namespace

EngineFactory module_engine_factory() {
  return [](const std::filesystem::path& model_dir, engine::EngineConfig config)
             -> std::expected<std::unique_ptr<EngineBackend>, EngineError> {
    // The script is read again at every load, so tests can change it between loads.
    LoadOutcome outcome = read_script(model_dir / "vantro-test-engine.txt");
    if (outcome.crash) throw std::runtime_error("scripted crash while loading");
    if (outcome.failure) return std::unexpected(EngineError::message(*outcome.failure));
    // The page size reaches the engine unchanged; the script may show it back.
    if (outcome.script.echo_options) outcome.script.prefix = config.page_size;
    return std::make_unique<ScriptedEngine>(std::move(outcome.script));
  };
}

}  // namespace vantro::python
