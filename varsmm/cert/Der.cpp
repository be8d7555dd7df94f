// DER elements and object identifiers.
#include "common/Driver.h"

#include "common/Memory.h"
#include "varsmm/cert/Der.h"

INT32 ReadDerElement(const UINT8* Input, UINTN Length, DerElement* Element) {
  ZeroMem(Element, sizeof(*Element));
  (void)Input;
  (void)Length;
  return -1;
}

INT32 DecodeOid(const UINT8* Content, UINTN Length, Oid* Result) {
  ZeroMem(Result, sizeof(*Result));
  (void)Content;
  (void)Length;
  return -1;
}

INT32 ReadOid(Oid* Result, const UINT8** Next, const DerElement* Element) {
  (void)Next;
  (void)Element;
  ZeroMem(Result, sizeof(*Result));
  return -1;
}
