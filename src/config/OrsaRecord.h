// A configuration record: one section of the configuration, read with
// defaults. Records are cheap; code builds one on the stack per use.
#pragma once

#include <cstddef>

#include "config/IOrsaBase.h"

namespace cvconfig {

enum OrsaDataSource { UnknownDataSource = 0, RegistryDataSource = 1, LumenDataSource = 2 };

class OrsaRecord {
 public:
  explicit OrsaRecord(int dataSource);
  OrsaRecord(const OrsaRecord&) = delete;
  OrsaRecord& operator=(const OrsaRecord&) = delete;

  virtual void open(int dataSource);
  virtual void loadChildren();
  virtual void loadValues();
  virtual ~OrsaRecord();
  virtual int getBool(const char* name, int defaultValue);
  virtual int getInt(const char* name, int defaultValue);
  virtual void getString(const char* name, char* buffer, size_t size, const char* defaultText);
  virtual int setBool(const char* name, int value);
  virtual int setInt(const char* name, int value);
  virtual int setString(const char* name, const char* text);

  IOrsaBase* getStore() const { return store; }
  int getDataSource() const { return dataSource; }

 protected:
  // The section's store for `kind` (createOrsaStore) when the source is the registry.
  void openStore(int source, int kind);

  IOrsaBase* store = nullptr;
  int dataSource = UnknownDataSource;
};

}  // namespace cvconfig
