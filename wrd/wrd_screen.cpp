/*
 * Emulates a small text terminal in memory. write takes a text byte by byte, hands ESC sequences
 * to escape and control codes to the cursor, and stores the rest through put_char, which wraps and
 * scrolls as needed. The public calls count columns and rows from 1, while the private helpers and
 * the stored cursor count from 0. New and blanked cells take the current attribute_, so colours
 * have to be set before the text or erasure they apply to.
 */
#include "wrd/wrd_screen.h"

#include <algorithm>

namespace {
bool is_sjis_lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
// A parameter with more digits makes the whole sequence count as not understood.
constexpr int kMaxDigits = 10;
}  // namespace

WrdScreen::WrdScreen() : cells_(static_cast<size_t>(kColumns) * kRows) { clear(); }

// Positions outside the grid give the nearest edge cell, whereas put_cell ignores them.
const WrdCell& WrdScreen::cell(int column, int row) const {
  column = std::clamp(column, 1, kColumns);
  row = std::clamp(row, 1, kRows);
  return cells_[static_cast<size_t>(row - 1) * kColumns + static_cast<size_t>(column - 1)];
}

std::string WrdScreen::row_text(int row) const {
  std::string out;
  for (int c = 1; c <= kColumns; c++) {
    const WrdCell& cell = this->cell(c, row);
    // The right half of a two-byte character has length 0 and adds nothing, so the character
    // appears once.
    out.append(cell.bytes, cell.length);
  }
  return out;
}

void WrdScreen::move_cursor(int column, int row) {
  column_ = std::clamp(column, 1, kColumns) - 1;
  row_ = std::clamp(row, 1, kRows) - 1;
}

void WrdScreen::blank_row(int row) {
  for (int c = 0; c < kColumns; c++)
    cells_[static_cast<size_t>(row) * kColumns + static_cast<size_t>(c)] = WrdCell{{' ', 0}, 1, attribute_};
}

// Erases with the current attribute and sends the cursor home; attribute, cursor visibility and
// bell count stay.
void WrdScreen::clear() {
  for (int r = 0; r < kRows; r++) blank_row(r);
  column_ = row_ = 0;
}

void WrdScreen::put_cell(int column, int row, char c) {
  if (column < 1 || column > kColumns || row < 1 || row > kRows) return;
  cells_[static_cast<size_t>(row - 1) * kColumns + static_cast<size_t>(column - 1)] = WrdCell{{c, 0}, 1, attribute_};
}

void WrdScreen::scroll_up(int top) {
  // Copies from the top down so that each row is read before it is overwritten. Row top is lost
  // and the rows above it stay; scroll_down has to run the other way for the same reason.
  for (int r = top; r + 1 < kRows; r++)
    std::copy_n(cells_.begin() + (r + 1) * kColumns, kColumns, cells_.begin() + r * kColumns);
  blank_row(kRows - 1);
}

void WrdScreen::scroll_down(int top) {
  for (int r = kRows - 1; r > top; r--)
    std::copy_n(cells_.begin() + (r - 1) * kColumns, kColumns, cells_.begin() + r * kColumns);
  blank_row(top);
}

// Keeps the column; callers that want a new line set column_ to 0 themselves.
void WrdScreen::line_feed() {
  if (row_ + 1 < kRows)
    row_++;
  else
    scroll_up(0);
}

void WrdScreen::reverse_line_feed() {
  if (row_ > 0)
    row_--;
  else
    scroll_down(0);
}

void WrdScreen::put_char(const char* bytes, int length) {
  // A double-byte character never straddles the right edge.
  if (column_ + length > kColumns) {
    // At the last column a two-byte character moves to the next row, and the cell it skipped keeps
    // its old content.
    column_ = 0;
    line_feed();
  }
  WrdCell* at = &cells_[static_cast<size_t>(row_) * kColumns + static_cast<size_t>(column_)];
  at[0] = WrdCell{{bytes[0], length == 2 ? bytes[1] : '\0'}, static_cast<uint8_t>(length), attribute_};
  if (length == 2) at[1] = WrdCell{{0, 0}, 0, attribute_};
  column_ += length;
  // Wraps as soon as the row is full, not at the next character, so filling the bottom row scrolls
  // the screen at once.
  if (column_ >= kColumns) {
    column_ = 0;
    line_feed();
  }
}

void WrdScreen::write(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B) {
      const size_t used = escape(text.substr(i));
      // When escape returns 0, the ESC itself is stored as a character and the bytes after it are
      // handled as ordinary text.
      if (used > 0) {
        i += used;
        continue;
      }
      put_char(&text[i], 1);
      i++;
      continue;
    }
    switch (c) {
      case 0x07: bells_++; break;
      case 0x08: if (column_ > 0) column_--; break;
      // Tab stops lie every 8 columns: from 0 or 7 the cursor goes to 8. It stays in the last
      // column instead of wrapping.
      case 0x09: column_ = std::min((column_ / 8 + 1) * 8, kColumns - 1); break;
      case 0x0A: column_ = 0; line_feed(); break;
      case 0x0D: column_ = 0; break;
      default:
        // A lead byte at the very end of the text has no partner and is stored as a single byte.
        if (is_sjis_lead(c) && i + 1 < text.size()) {
          put_char(&text[i], 2);
          i++;
        } else {
          put_char(&text[i], 1);
        }
    }
    i++;
  }
}

// Returns 0 for unknown or incomplete sequences. Nothing is remembered between calls, so a
// sequence must arrive whole in one write.
size_t WrdScreen::escape(std::string_view s) {
  if (s.size() < 2) return 0;
  switch (s[1]) {
    case 'D': line_feed(); return 2;
    case 'E': column_ = 0; line_feed(); return 2;
    case 'M': reverse_line_feed(); return 2;
    case '*': clear(); return 2;
    case '[': break;
    default: return 0;
  }
  size_t i = 2;
  // Accepted without effect, so that the sequence does not show up as text.
  if (i < s.size() && (s[i] == 's' || s[i] == 'u')) return i + 1;
  if (i < s.size() && s[i] == '>') {
    if (i + 2 >= s.size()) return 0;
    const char n = s[i + 1], f = s[i + 2];
    if (f != 'h' && f != 'l') return 0;
    if (n == '5') {
      // Here "h" hides the cursor and "l" shows it.
      cursor_visible_ = f == 'l';
      return i + 3;
    }
    if (n == '1' || n == '3') return i + 3;
    return 0;
  }
  std::vector<long> params;
  bool empty = true;
  long value = 0;
  int digits = 0;
  for (;; i++) {
    if (i >= s.size()) return 0;
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (++digits > kMaxDigits) return 0;
      value = value * 10 + (c - '0');
      empty = false;
      continue;
    }
    if (c == ';') {
      params.push_back(value);
      value = 0;
      digits = 0;
      continue;
    }
    break;
  }
  // An omitted number counts as 0: ";5" gives 0 and 5, and "5;" gives 5 and 0. With no parameters
  // at all the list stays empty and param supplies the fallback.
  if (!empty || !params.empty()) params.push_back(value);
  const char final = s[i];
  auto param = [&](size_t k, long fallback) { return k < params.size() ? params[k] : fallback; };
  // A count of 0 acts as 1, and the cap at 1000 lets it fit an int while still exceeding the
  // grid's size.
  const long n = std::max(param(0, 1), 1L);
  const int count = static_cast<int>(std::min<long>(n, 1000));
  switch (final) {
    case 'A': row_ = std::max(row_ - count, 0); break;
    case 'B': row_ = std::min(row_ + count, kRows - 1); break;
    case 'C': column_ = std::min(column_ + count, kColumns - 1); break;
    case 'D': column_ = std::max(column_ - count, 0); break;
    case 'H':
    case 'f':
      // The sequence gives the row first, move_cursor takes the column first: "5;10" goes to
      // column 10, row 5.
      move_cursor(static_cast<int>(std::clamp(param(1, 1), 1L, static_cast<long>(kColumns))),
                  static_cast<int>(std::clamp(param(0, 1), 1L, static_cast<long>(kRows))));
      break;
    case 'J': {
      const long mode = param(0, 0);
      const int here = row_ * kColumns + column_;
      // With to below from the loop does nothing, so an unknown mode is consumed without erasing.
      // Modes 0 and 1 both include the cursor's cell.
      int from = 0, to = -1;
      if (mode == 0) from = here, to = kRows * kColumns - 1;
      if (mode == 1) from = 0, to = here;
      if (mode == 2) from = 0, to = kRows * kColumns - 1;
      for (int k = from; k <= to; k++) cells_[static_cast<size_t>(k)] = WrdCell{{' ', 0}, 1, attribute_};
      break;
    }
    case 'K': {
      const long mode = param(0, 0);
      int from = 0, to = -1;
      if (mode == 0) from = column_, to = kColumns - 1;
      if (mode == 1) from = 0, to = column_;
      if (mode == 2) from = 0, to = kColumns - 1;
      for (int k = from; k <= to; k++)
        cells_[static_cast<size_t>(row_) * kColumns + static_cast<size_t>(k)] = WrdCell{{' ', 0}, 1, attribute_};
      break;
    }
    case 'M': {
      // More scrolls than there are rows from the cursor down would only blank the same rows
      // again.
      const int lines = std::min(count, kRows - row_);
      for (int k = 0; k < lines; k++) scroll_up(row_);
      column_ = 0;
      break;
    }
    case 'L': {
      const int lines = std::min(count, kRows - row_);
      for (int k = 0; k < lines; k++) scroll_down(row_);
      column_ = 0;
      break;
    }
    case 'm':
      if (params.empty()) params.push_back(0);
      // Colours are left to the hook, called once for each parameter in order; a bare "m" counts
      // as 0. Without a hook the sequence is consumed and the attribute stays.
      for (long p : params)
        if (colour_hook != nullptr) colour_hook(*this, static_cast<int>(p));
      break;
    default:
      return 0;
  }
  return i + 1;
}
