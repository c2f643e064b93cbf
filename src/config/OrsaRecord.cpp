/*
 * Gives each record type a front over its optional store. Calls pass through to the store; with no
 * store, the getters return the caller's defaults and the setters return 0. A derived constructor
 * calls its own open, which calls openStore with its kind.
 */
#include "config/OrsaRecord.h"

#include <cstring>

#include "config/OrsaRegistry.h"

namespace cvconfig {

// The qualified call resets only the base fields here; derived constructors open their own store
// afterwards.
OrsaRecord::OrsaRecord(int source) { OrsaRecord::open(source); }

void OrsaRecord::open(int source) {
  store = nullptr;
  dataSource = source;
}

void OrsaRecord::openStore(int source, int kind) {
  if (source == RegistryDataSource) store = createOrsaStore(kind);
}

void OrsaRecord::loadChildren() {
  if (store) store->loadChildren();
}

void OrsaRecord::loadValues() {
  if (store) store->loadValues();
}

OrsaRecord::~OrsaRecord() { delete store; }

int OrsaRecord::getBool(const char* name, int defaultValue) {
  return store ? store->getBool(name, defaultValue) : defaultValue;
}

int OrsaRecord::getInt(const char* name, int defaultValue) {
  return store ? store->getInt(name, defaultValue) : defaultValue;
}

void OrsaRecord::getString(const char* name, char* buffer, size_t size, const char* defaultText) {
  if (store) {
    store->getString(name, buffer, size, defaultText);
    return;
  }
  if (!buffer || size == 0) return;
  const char* text = defaultText ? defaultText : "";
  size_t len = std::strlen(text);
  // Same rule as the store's getString: a default that does not fit leaves the buffer empty.
  if (len < size)
    std::memcpy(buffer, text, len + 1);
  else
    buffer[0] = 0;
}

int OrsaRecord::setBool(const char* name, int value) { return store ? store->setBool(name, value) : 0; }
int OrsaRecord::setInt(const char* name, int value) { return store ? store->setInt(name, value) : 0; }
int OrsaRecord::setString(const char* name, const char* text) {
  return store ? store->setString(name, text) : 0;
}

}  // namespace cvconfig
