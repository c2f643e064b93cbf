/*
 * A record over the "Params" key (store kind 4); any other data source leaves it without a store.
 */
#include "config/MarrowParams.h"

namespace cvconfig {

MarrowParams::MarrowParams(int source) : OrsaRecord(source) { MarrowParams::open(source); }

void MarrowParams::open(int source) { openStore(source, 4); }

MarrowParams::~MarrowParams() = default;

}  // namespace cvconfig
