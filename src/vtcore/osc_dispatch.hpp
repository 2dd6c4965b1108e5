// A complete OSC string to the handler: the command parser names the command,
// and this calls the action or writes the command's line. Titles and icon
// names are checked and dropped: the terminal keeps neither, and no log holds them.
#pragma once

#include "base/utf8.hpp"
#include "vtcore/handler.hpp"
#include "vtcore/log.hpp"
#include "vtcore/osc.hpp"

namespace quorl::vtcore {

template <Handler H>
void osc_dispatch(H& h, const OscCommand& cmd) {
  using K = OscCommand::Kind;
  switch (cmd.kind) {
    case K::None:
      return;
    case K::ChangeWindowTitle:
      if (!base::is_valid_utf8(cmd.text)) {
        h.log().write(LogLevel::Warning, "stream", "change title request: invalid utf-8, ignoring request");
      }
      return;
    case K::ChangeWindowIcon:
      // Without the text: shells set the icon name to each command typed, and
      // the log is on disk whether or not the session keeps history.
      return h.log().write(LogLevel::Info, "stream", "OSC 1 (change icon) received and ignored");
    case K::ColorOperation:
      // Queries report the colours as they were before the command.
      h.color_queries(cmd.color_ops, cmd.terminator);
      return h.actions().color_operations(cmd.color_ops, cmd.terminator);
    case K::KittyColorProtocol:
      return h.actions().kitty_color_operations(cmd.kitty_ops, cmd.terminator);
    case K::HyperlinkStart:
      return h.actions().hyperlink_start(cmd.link);
    case K::HyperlinkEnd:
      return h.actions().hyperlink_end();
    case K::MouseShape:
      if (cmd.shape) return h.actions().set_mouse_shape(*cmd.shape);
      return h.log().line(LogLevel::Warning, "stream", [&](LogMessage& m) {
        m.append("unknown cursor shape: ");
        m.append_escaped(cmd.text);
      });
    case K::SemanticPrompt:
      return h.actions().semantic_prompt(cmd.prompt);
  }
}

}  // namespace quorl::vtcore
