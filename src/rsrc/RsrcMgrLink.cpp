/*
 * Holds the one table through which the exports reach the resource manager, set by setRsrcMgrLink
 * and read by rsrcMgrLink.
 */
#include "rsrc/RsrcMgrLink.h"

namespace cvapi {

namespace {
// Null until the resource layer installs its table; rsrcMgrLink returns null until then.
const RsrcMgrLink* theLink = nullptr;
}  // namespace

void setRsrcMgrLink(const RsrcMgrLink* link) { theLink = link; }

const RsrcMgrLink* rsrcMgrLink() { return theLink; }

}  // namespace cvapi
