#pragma once

#include "config/OrsaRecord.h"

namespace cvconfig {

class OrsaAliases : public OrsaRecord {
 public:
  explicit OrsaAliases(int dataSource = RegistryDataSource);
  void open(int dataSource) override;
  ~OrsaAliases() override;

  // The index-th alias of a section ("VisaAlias" or "BriskAlias") in
  // case-insensitive order of the alias names; 1 if there is one.
  int aliasAt(const char* section, int index, char* alias, size_t aliasSize, char* address,
              size_t addressSize);
  // The address of an alias (1), or the name itself when it has none (0).
  int resolveAlias(const char* section, const char* name, char* out, size_t outSize);
};

}  // namespace cvconfig
