/*
 * A record over the product root key (store kind 1), for the registry source.
 */
#include "config/OrsaInfo.h"

namespace cvconfig {

OrsaInfo::OrsaInfo(int source) : OrsaRecord(source) { OrsaInfo::open(source); }

void OrsaInfo::open(int source) { openStore(source, 1); }

OrsaInfo::~OrsaInfo() = default;

}  // namespace cvconfig
