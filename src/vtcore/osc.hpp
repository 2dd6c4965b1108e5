// OSC strings: the collector the parser feeds byte by byte, and the command
// parser that turns a complete string into a command. Only the commands that
// have an effect or a log line keep their payload, in a fixed 2,048-byte
// buffer; the payload of every other command (the clipboard, OSC 52, among
// them) is skipped as it arrives, so no OSC string of any length allocates.
// Knows nothing of terminals; dispatch (osc_dispatch.hpp) calls the handler.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vtcore/action_params.hpp"

namespace quorl::vtcore {

// The OSC numbers whose payload is kept.
constexpr bool is_kept_osc(std::uint32_t number) {
  return number <= 2 || number == 4 || number == 5 || number == 8 || (number >= 10 && number <= 19) ||
         number == 21 || number == 22 || number == 104 || (number >= 110 && number <= 119) || number == 133;
}

class OscCollector {
 public:
  static constexpr std::size_t capacity = 2048;

  struct Text {
    std::uint32_t number;
    std::string_view payload;  // after "number;"
    bool separated;            // false: the string was the number alone ("OSC 104")
  };

  void reset() {
    phase_ = Phase::Number;
    number_ = 0;
    digits_ = 0;
    len_ = 0;
  }

  void put(std::uint8_t b) {
    switch (phase_) {
      case Phase::Number:
        if (b >= '0' && b <= '9') {
          // Saturates well above every known number.
          number_ = number_ >= 100000 ? number_ : number_ * 10 + (b - '0');
          ++digits_;
        } else if (b == ';' && digits_ != 0) {
          phase_ = is_kept_osc(number_) ? Phase::Payload : Phase::Skipped;
        } else {
          phase_ = Phase::Invalid;
        }
        return;
      case Phase::Payload:
        if (len_ == capacity) {
          phase_ = Phase::Invalid;  // overflowed: the command is dropped
          return;
        }
        buf_[len_++] = static_cast<char>(b);
        return;
      case Phase::Skipped:
      case Phase::Invalid:
        return;
    }
  }

  // The complete string, or nothing when it is malformed, overflowed or skipped.
  [[nodiscard]] std::optional<Text> text() const {
    switch (phase_) {
      case Phase::Number:
        if (digits_ == 0 || !is_kept_osc(number_)) return std::nullopt;
        return Text{number_, {}, false};
      case Phase::Payload:
        return Text{number_, std::string_view(buf_.data(), len_), true};
      case Phase::Skipped:
      case Phase::Invalid:
        return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  enum class Phase : std::uint8_t { Number, Payload, Skipped, Invalid };

  Phase phase_ = Phase::Number;
  std::uint32_t number_ = 0;
  std::uint32_t digits_ = 0;
  std::size_t len_ = 0;
  std::array<char, capacity> buf_;
};

// What an OSC string asks for. Views point into the collector's buffer and the
// scratch lists, valid until the parser moves on.
struct OscCommand {
  enum class Kind : std::uint8_t {
    None,  // unknown, malformed or dropped
    ChangeWindowTitle,
    ChangeWindowIcon,
    ColorOperation,
    KittyColorProtocol,
    HyperlinkStart,
    HyperlinkEnd,
    MouseShape,
    SemanticPrompt,
  };
  Kind kind = Kind::None;
  std::string_view text;              // title, icon text or shape name
  std::optional<MouseShape> shape;    // MouseShape: the shape the name names
  HyperlinkStart link;
  SemanticPrompt prompt;
  std::span<const ColorOp> color_ops;
  std::span<const KittyColorOp> kitty_ops;
  OscTerminator terminator = OscTerminator::St;
};

// Room for every request one buffer can hold ("1;1;..." for OSC 104,
// "k=;..." for OSC 21). The parser allocates it the first time such a request
// comes, and the entries stay unconstructed until parse_osc writes them: most
// terminals are never sent one, and these 10 KiB in the parser's record left
// their edge pages touched in every idle session.
struct OscScratch {
  OscScratch() {}  // NOLINT(modernize-use-equals-default): that one is deleted, and would construct the entries
  union {
    std::array<ColorOp, OscCollector::capacity / 2 + 1> color_ops;
  };
  union {
    std::array<KittyColorOp, OscCollector::capacity / 3 + 1> kitty_ops;
  };
};

// The OSC numbers whose parsing writes into an OscScratch: palette and
// dynamic colours, their resets, and the kitty colour protocol.
constexpr bool osc_needs_scratch(std::uint32_t n) {
  return n == 4 || n == 5 || n == 21 || n == 104 || (n >= 10 && n <= 19) || (n >= 110 && n <= 119);
}

// Parses a complete OSC string. Pure: the result refers to the text's payload
// and to `scratch`, which may be null when osc_needs_scratch() is false.
OscCommand parse_osc(const OscCollector::Text& text, OscTerminator terminator, OscScratch* scratch) noexcept;

// The CSS name of a pointer shape ("nesw-resize"), and the reverse lookup.
std::string_view mouse_shape_name(MouseShape shape) noexcept;
std::optional<MouseShape> mouse_shape_from_name(std::string_view name) noexcept;

}  // namespace quorl::vtcore
