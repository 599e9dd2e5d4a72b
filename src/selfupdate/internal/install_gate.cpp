#include "selfupdate/internal/install_gate.h"

namespace selfupdate::internal {

installGate& installGate::instance() {
  // Never destroyed: an upgrade task may still hold it while the process exits.
  static installGate* const gate = new installGate;
  return *gate;
}

}  // namespace selfupdate::internal
