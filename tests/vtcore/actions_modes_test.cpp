// Modes and settings through the terminal actions, called as the dispatch calls them:
// the alternate screens, modes with their side effects, RIS, the kitty keyboard flags,
// cursor style, the small settings and those reached through the parser.
#include <gtest/gtest.h>

#include <vector>

#include "actions_fixture.hpp"

namespace quorl::vtcore {
namespace {

using namespace test_support;

TEST(ActionsTest, AlternateScreensKeepThePrimaryBeneath) {
  for (Mode mode : {Mode::AltScreenLegacy, Mode::AltScreen, Mode::AltScreenSaveCursorClear}) {
    SCOPED_TRACE(mode_info(mode).number);
    Term term(6, 3);
    term.feed("prim\r\nary");
    term.t.set_mode(mode, true);
    ASSERT_TRUE(term.t.alternate_active());
    EXPECT_EQ(term.cursor(), (Pos{1, 3}));  // the cursor travels along
    EXPECT_EQ(term.text(), (Rows{"", "", ""}));
    term.t.cursor_position({.row = 3, .col = 1});
    term.feed("alt");
    EXPECT_EQ(test::active_text(term.t.primary()), (Rows{"prim", "ary", ""}));
    EXPECT_TRUE(term.t.modes().get(mode));

    // A second switch keeps what the alternate screen shows, except 1049,
    // which clears it on entry and 1047, which cleared it on exit.
    term.t.set_mode(mode, false);
    EXPECT_FALSE(term.t.alternate_active());
    EXPECT_FALSE(term.t.modes().get(mode));
    EXPECT_EQ(term.text(), (Rows{"prim", "ary", ""}));
    EXPECT_EQ(term.cursor(), (mode == Mode::AltScreenSaveCursorClear ? Pos{1, 3} : Pos{2, 3}));
    term.t.set_mode(mode, true);
    EXPECT_EQ(term.text()[2], mode == Mode::AltScreenLegacy ? "alt" : "");
  }
}

TEST(ActionsTest, OnlyTheModeThatSwitchedStaysSet) {
  Term term(6, 3);
  term.t.set_mode(Mode::AltScreenSaveCursorClear, true);
  term.t.set_mode(Mode::AltScreenLegacy, false);  // leaves through another number
  EXPECT_FALSE(term.t.alternate_active());
  for (Mode m : {Mode::AltScreenLegacy, Mode::AltScreen, Mode::AltScreenSaveCursorClear}) EXPECT_FALSE(term.t.modes().get(m));
  term.t.set_mode(Mode::AltScreenLegacy, true);
  term.t.set_mode(Mode::AltScreen, true);  // already there: 1047 takes over
  EXPECT_TRUE(term.t.alternate_active());
  EXPECT_FALSE(term.t.modes().get(Mode::AltScreenLegacy));
  EXPECT_TRUE(term.t.modes().get(Mode::AltScreen));
  term.t.set_mode(Mode::AltScreenSaveCursorClear, false);  // on the alternate screen: back
  EXPECT_FALSE(term.t.alternate_active());
  EXPECT_FALSE(term.t.modes().get(Mode::AltScreen));
}

TEST(ActionsTest, ModeSideEffects) {
  Term term(80, 4);
  term.feed("text");
  term.t.set_mode(Mode::Column132, true);  // without mode 40: stays off
  EXPECT_EQ(term.t.cols(), 80);
  EXPECT_FALSE(term.t.modes().get(Mode::Column132));
  term.t.set_mode(Mode::Enable132Columns, true);
  term.t.set_top_bottom_margin(2, 3);
  term.t.set_mode(Mode::Column132, true);
  EXPECT_EQ(term.t.cols(), 132);
  EXPECT_EQ(term.t.rows(), 4);
  EXPECT_TRUE(term.t.modes().get(Mode::Column132));
  EXPECT_EQ(term.t.region(), (Region{0, 3, 0, 131}));
  EXPECT_EQ(term.text(), (Rows{"", "", "", ""}));
  EXPECT_EQ(term.cursor(), (Pos{0, 0}));
  term.t.set_mode(Mode::Enable132Columns, false);
  term.t.set_mode(Mode::Column132, false);  // no resize without mode 40, and mode 3 goes off
  EXPECT_EQ(term.t.cols(), 132);
  EXPECT_FALSE(term.t.modes().get(Mode::Column132));

  // Mouse event modes and formats: the last one set selects; a reset selects none.
  term.t.set_mode(Mode::MouseNormal, true);
  term.t.set_mode(Mode::MouseAny, true);
  EXPECT_EQ(term.t.mouse_event(), MouseEvent::Any);
  term.t.set_mode(Mode::MouseNormal, false);
  EXPECT_EQ(term.t.mouse_event(), MouseEvent::None);
  term.t.set_mode(Mode::MouseSgr, true);
  EXPECT_EQ(term.t.mouse_format(), MouseFormat::Sgr);
  term.t.set_mode(Mode::MouseUrxvt, false);
  EXPECT_EQ(term.t.mouse_format(), MouseFormat::Default);

  // 1048 saves and restores the cursor.
  term.move_to(2, 7);
  term.t.set_mode(Mode::SaveCursor, true);
  term.move_to(0, 0);
  term.t.set_mode(Mode::SaveCursor, false);
  EXPECT_EQ(term.cursor(), (Pos{2, 7}));

  // Restoring a saved mode applies its side effect again.
  term.t.save_mode(Mode::AltScreenSaveCursorClear);  // saved: off
  term.t.set_mode(Mode::AltScreenSaveCursorClear, true);
  term.t.save_mode(Mode::AltScreenSaveCursorClear);  // saved: on
  term.t.set_mode(Mode::AltScreenSaveCursorClear, false);
  term.t.restore_mode(Mode::AltScreenSaveCursorClear);
  EXPECT_TRUE(term.t.alternate_active());
  term.t.restore_mode(Mode::AltScreenSaveCursorClear);  // restoring does not consume
  EXPECT_TRUE(term.t.alternate_active());
  term.t.set_mode(Mode::Origin, true);
  term.t.save_mode(Mode::Origin);
  term.t.set_mode(Mode::Origin, false);
  term.move_to(3, 3);
  term.t.restore_mode(Mode::Origin);  // homes once more
  EXPECT_EQ(term.cursor(), (Pos{0, 0}));
  EXPECT_TRUE(term.t.modes().get(Mode::Origin));
}

TEST(ActionsTest, FullResetKeepsOnlyColours) {
  Term term(20, 4);
  term.t.set_scrollback_budget(100000);
  term.feed("1\r\n2\r\n3\r\n4\r\n5\r\nx");
  const ColorOp set_palette{.kind = ColorOp::Kind::Set, .target = {.kind = ColorTarget::Kind::Palette, .index = 3},
                            .rgb = {1, 2, 3}};
  term.t.color_operations({&set_palette, 1}, OscTerminator::Bel);
  term.t.set_attribute({.kind = SgrAttribute::Kind::Bold});
  term.t.configure_charset(CharsetSlot::G0, Charset::DecSpecial);
  term.t.invoke_charset(CharsetBank::GL, CharsetSlot::G1, true);
  term.t.save_cursor();
  term.t.kitty_keyboard_push(5);
  term.t.set_protected_mode(ProtectedMode::Iso);
  term.t.set_cursor_style({.value = 5});
  term.t.set_mode(Mode::Insert, true);
  term.t.save_mode(Mode::BracketedPaste);
  term.t.set_mode(Mode::BracketedPaste, true);
  term.t.save_mode(Mode::BracketedPaste);
  term.t.set_mode(Mode::MouseAny, true);
  term.t.set_mode(Mode::MouseSgr, true);
  term.t.set_mouse_shift_capture(true);
  term.t.set_modify_key_format(ModifyKeyFormat::OtherKeysNumeric);
  term.t.set_status_display(StatusDisplay::StatusLine);
  term.t.tab_clear(TabClear::All);
  term.t.set_top_bottom_margin(2, 3);
  term.t.hyperlink_start({.uri = "http://x", .id = ""});
  term.t.set_mode(Mode::AltScreenSaveCursorClear, true);
  term.feed("alt");

  term.t.full_reset();
  ASSERT_TRUE(term.t.check_invariants());
  const Terminal& t = term.t;
  EXPECT_FALSE(t.alternate_active());
  EXPECT_EQ(t.alternate(), nullptr);
  EXPECT_EQ(t.screen().store().history(), 0u);
  EXPECT_EQ(term.text(), (Rows{"", "", "", ""}));
  const Cursor& c = t.screen().cursor();
  EXPECT_EQ(term.cursor(), (Pos{0, 0}));
  EXPECT_TRUE(c.pen.is_default());
  EXPECT_EQ(c.link, 0u);
  EXPECT_EQ(c.charsets, CharsetState{});
  EXPECT_FALSE(c.protect);
  EXPECT_EQ(c.shape, CursorShape::Block);
  EXPECT_FALSE(t.screen().saved.has_value());
  EXPECT_EQ(t.screen().kitty.current(), 0);
  EXPECT_EQ(t.screen().protected_mode, ProtectedMode::Off);
  for (const auto& info : mode_table) {
    SCOPED_TRACE(info.number);
    EXPECT_EQ(t.modes().get(info.mode), info.default_value);
    EXPECT_EQ(t.modes().saved(info.mode), info.default_value);
  }
  EXPECT_EQ(t.mouse_event(), MouseEvent::None);
  EXPECT_EQ(t.mouse_format(), MouseFormat::Default);
  EXPECT_EQ(t.mouse_shift_capture(), MouseShiftCapture::Unset);
  EXPECT_FALSE(t.modify_other_keys_numeric());
  EXPECT_EQ(t.status_display(), StatusDisplay::Main);
  EXPECT_EQ(tab_columns(t), (std::vector<int>{8, 16}));
  EXPECT_EQ(t.region(), (Region{0, 3, 0, 19}));
  EXPECT_FALSE(t.previous_char().has_value());
  EXPECT_EQ(t.colors().palette[3], (Rgb{1, 2, 3}));  // colours stay
  EXPECT_TRUE(t.colors().mask.test(3));
  EXPECT_EQ(t.scrollback_budget(), 100000u);
  term.feed("after");
  EXPECT_EQ(term.text()[0], "after");
}

TEST(ActionsTest, KittyKeyboardStack) {
  Term term(10, 2);
  const KittyStack& k = term.t.screen().kitty;
  for (std::uint8_t f = 1; f <= 9; ++f) term.t.kitty_keyboard_push(f);  // nine: the oldest goes
  EXPECT_EQ(k.current(), 9);
  EXPECT_EQ(k.flags, (std::array<std::uint8_t, 8>{8, 9, 2, 3, 4, 5, 6, 7}));
  term.t.kitty_keyboard_pop(0);  // nothing
  EXPECT_EQ(k.current(), 9);
  term.t.kitty_keyboard_pop(2);
  EXPECT_EQ(k.current(), 7);
  term.t.kitty_keyboard_set(KittySetMode::Or, 0x18);
  EXPECT_EQ(k.current(), 0x1F);
  term.t.kitty_keyboard_set(KittySetMode::Not, 0x03);
  EXPECT_EQ(k.current(), 0x1C);
  term.t.kitty_keyboard_set(KittySetMode::Set, 0xFF);  // kept to 5 bits
  EXPECT_EQ(k.current(), 0x1F);
  term.t.kitty_keyboard_push(0xFF);
  EXPECT_EQ(k.current(), 0x1F);
  term.t.kitty_keyboard_pop(8);  // eight or more: all entries and the index
  EXPECT_EQ(k.flags, (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(k.index, 0);

  // Each screen has its own stack.
  term.t.kitty_keyboard_push(3);
  term.t.set_mode(Mode::AltScreen, true);
  EXPECT_EQ(term.t.screen().kitty.current(), 0);
  term.t.kitty_keyboard_push(6);
  term.t.set_mode(Mode::AltScreen, false);
  EXPECT_EQ(term.t.screen().kitty.current(), 3);
}

TEST(ActionsTest, CursorStyle) {
  struct Case {
    std::uint8_t value;
    CursorShape shape;
    bool blinking;
  };
  const std::vector<Case> cases = {
      {0, CursorShape::Block, false},     {1, CursorShape::Block, true},      {2, CursorShape::Block, false},
      {3, CursorShape::Underline, true},  {4, CursorShape::Underline, false}, {5, CursorShape::Bar, true},
      {6, CursorShape::Bar, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Term term(4, 2);
    term.t.set_cursor_style({.value = 3});
    term.t.set_cursor_style({.value = c.value});
    EXPECT_EQ(term.t.screen().cursor().shape, c.shape);
    EXPECT_EQ(term.t.modes().get(Mode::CursorBlinking), c.blinking);
  }
}

TEST(ActionsTest, SmallTerminalSettings) {
  Term term(10, 2);
  term.t.set_protected_mode(ProtectedMode::Iso);
  EXPECT_TRUE(term.t.screen().cursor().protect);
  term.t.set_protected_mode(ProtectedMode::Off);
  EXPECT_FALSE(term.t.screen().cursor().protect);
  EXPECT_EQ(term.t.screen().protected_mode, ProtectedMode::Iso);
  term.t.set_protected_mode(ProtectedMode::Dec);
  EXPECT_EQ(term.t.screen().protected_mode, ProtectedMode::Dec);

  term.t.set_modify_key_format(ModifyKeyFormat::OtherKeysNumeric);
  EXPECT_TRUE(term.t.modify_other_keys_numeric());
  term.t.set_modify_key_format(ModifyKeyFormat::OtherKeys);
  EXPECT_FALSE(term.t.modify_other_keys_numeric());
  term.t.set_mouse_shift_capture(false);
  EXPECT_EQ(term.t.mouse_shift_capture(), MouseShiftCapture::Off);
  term.t.set_mouse_shift_capture(true);
  EXPECT_EQ(term.t.mouse_shift_capture(), MouseShiftCapture::On);
  term.t.set_status_display(StatusDisplay::StatusLine);
  EXPECT_EQ(term.t.status_display(), StatusDisplay::StatusLine);
  term.t.set_mouse_shape(MouseShape::Pointer);
  EXPECT_EQ(term.t.mouse_shape(), MouseShape::Pointer);
}

TEST(ActionsTest, KeyboardAndDisplaySettingsThroughTheParser) {
  Term term(10, 1);
  term.feed("\033[>4;2m");
  EXPECT_TRUE(term.t.modify_other_keys_numeric());
  term.feed("\033[>4m");
  EXPECT_FALSE(term.t.modify_other_keys_numeric());
  term.feed("\033[>4;2m\033[>n");  // CSI > n goes back to legacy
  EXPECT_FALSE(term.t.modify_other_keys_numeric());
  term.feed("\033[1$}");
  EXPECT_EQ(term.t.status_display(), StatusDisplay::StatusLine);
  term.feed("\033[0$}\033[>1s");
  EXPECT_EQ(term.t.status_display(), StatusDisplay::Main);
  EXPECT_EQ(term.t.mouse_shift_capture(), MouseShiftCapture::On);
  term.feed("\033[=5;1u\033[=2;2u\033[=1;3u");
  EXPECT_EQ(term.t.screen().kitty.current(), 6);
  term.feed("\033[?1000;1006h");
  EXPECT_EQ(term.t.mouse_event(), MouseEvent::Normal);
  EXPECT_EQ(term.t.mouse_format(), MouseFormat::Sgr);
}

}  // namespace
}  // namespace quorl::vtcore
