// veriviri view in a build without the web server library.
#include "cli.h"

namespace veriviri::cli {

int cmd_view(const GlobalOptions &, const ViewOptions &) {
  error(
      "view is not in this build (it needs the CivetWeb library, Debian package "
      "libcivetweb-dev)");
  return kExitUnsupported;
}

}  // namespace veriviri::cli
