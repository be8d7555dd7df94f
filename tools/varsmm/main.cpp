// varsmm: boots the VarSmm drivers on the platform emulator and reads, writes and inspects what
// they serve, as the firmware would.
#include "tools/varsmm/Tool.h"

int main(int argc, char** argv) {
  return varsmm::RunTool(argc, argv);
}
