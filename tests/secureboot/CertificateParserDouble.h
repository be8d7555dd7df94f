// A stand-in for the certificate parser and its work heap, for the signature-list unit tests: it
// records each heap reset and each certificate it is handed, and accepts a certificate when its
// first octet opens a SEQUENCE.
#pragma once

#include <cstdint>
#include <vector>

namespace test {

struct ParserEvent {
  bool reset;                  // a BlockReset, else a ParseCertificate
  std::vector<uint8_t> bytes;  // the certificate handed in
};

// Every call since the last ClearParserEvents, in order.
std::vector<ParserEvent>& ParserEvents();
inline void ClearParserEvents() {
  ParserEvents().clear();
}

}  // namespace test
