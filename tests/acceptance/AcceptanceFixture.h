// The fixture of the acceptance scenarios: a fresh Machine (failing the test on any platform
// misuse) and the board VarSmm.efi boots on.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/acceptance/AcceptanceBoard.h"
#include "tests/support/MachineTest.h"

namespace acceptance {

class AcceptanceTest : public test::MachineTest {
 protected:
  // Makes the board (before Boot: flash, HOBs and DXE buffers can still be prepared).
  Board& MakeBoard(const BoardConfig& config = {}) {
    board_.reset();
    board_ = std::make_unique<Board>(machine(), config);
    return *board_;
  }
  // Makes the board and boots the image, which must start.
  Board& BootBoard(const BoardConfig& config = {}) {
    Board& board = MakeBoard(config);
    EXPECT_EQ(board.Boot(), EFI_SUCCESS);
    return board;
  }
  Board& board() { return *board_; }

  void TearDown() override {
    test::MachineTest::TearDown();
    board_.reset();
  }

 private:
  std::unique_ptr<Board> board_;
};

inline std::vector<uint8_t> Bytes(const char* text) {
  return std::vector<uint8_t>(text, text + std::char_traits<char>::length(text));
}

}  // namespace acceptance
