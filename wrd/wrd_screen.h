// The in-memory text console the console WRD tracer draws on: a grid of
// cells with attributes, a cursor, and the escape interpreter of WRD texts.
// The GUI's WRD window shows it; row_text prints it for a terminal or test.
// thread: written by the song thread; a reader on another thread copies it
// under its own lock (the screen takes none).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Console attributes: foreground colour in bits 0-3, background in 4-7,
// extra bits 0x100, 0x400, 0x800.
struct WrdCell {
  char bytes[2];
  uint8_t length;  // 1 or 2 bytes shown here; 0 for the right half of a double-byte character
  uint16_t attribute;
};

class WrdScreen {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  static constexpr uint16_t kDefaultAttribute = 0x07;

  WrdScreen();

  int columns() const { return kColumns; }
  int rows() const { return kRows; }
  // 1-based, as the scripts count.
  int cursor_column() const { return column_ + 1; }
  int cursor_row() const { return row_ + 1; }
  bool cursor_visible() const { return cursor_visible_; }
  uint16_t attribute() const { return attribute_; }
  int bell_count() const { return bells_; }
  const WrdCell& cell(int column, int row) const;  // 1-based
  // The characters of a row (1-based), double-byte characters whole.
  std::string row_text(int row) const;

  void set_attribute(uint16_t a) { attribute_ = a; }
  void set_cursor_visible(bool on) { cursor_visible_ = on; }
  // Clamped into the window.
  void move_cursor(int column, int row);
  void clear();
  // Writes without moving the cursor or interpreting (rectangle fills).
  void put_cell(int column, int row, char c);
  // Text at the cursor through the escape interpreter.
  void write(std::string_view text);
  // Called for every escape-sequence colour parameter (the tracer's colour table).
  void (*colour_hook)(WrdScreen& screen, int code) = nullptr;

 private:
  void put_char(const char* bytes, int length);
  void line_feed();
  void reverse_line_feed();
  void blank_row(int row);
  void scroll_up(int top);
  void scroll_down(int top);
  // Length of the sequence starting at text[0] == ESC, 0 when not interpreted.
  size_t escape(std::string_view text);

  std::vector<WrdCell> cells_;
  int column_ = 0;
  int row_ = 0;
  uint16_t attribute_ = kDefaultAttribute;
  bool cursor_visible_ = true;
  int bells_ = 0;
};
