/*
 * Chooses once per process whether the configuration root is read from the registry or from the
 * Lumen source, and opens OrsaConfig records with that choice.
 */
#include "config/OrsaConfig.h"

#include <atomic>
#include <string>

#include "config/OrsaInfo.h"
#include "platform/win32.h"

namespace cvconfig {

namespace {
// Written once with the same value by whichever thread gets there.
std::atomic<int> chosenSource{UnknownDataSource};

// Linux has no "SYSTEM" account; root is the system account here.
bool isSystemAccount(const std::string& user) { return user == "root"; }
}  // namespace

int orsaConfigDataSource() {
  int source = chosenSource.load(std::memory_order_relaxed);
  if (source != UnknownDataSource) return source;
  OrsaInfo info(RegistryDataSource);
  // Both flags default to 1, so missing values choose the registry.
  int forUsers = info.getBool("UseRegistryForOrsaConfig", 1);
  int forSystem = info.getBool("UseRegistryForOrsaConfigSystemUser", 1);
  char user[256];
  DWORD size = sizeof user;
  int use = forUsers;
  if (GetUserNameA(user, &size) && isSystemAccount(user)) use = forSystem;
  source = use > 0 ? RegistryDataSource : LumenDataSource;
  chosenSource.store(source, std::memory_order_relaxed);
  return source;
}

void resetOrsaConfigDataSourceForTesting() { chosenSource.store(UnknownDataSource); }

OrsaConfig::OrsaConfig(int source) : OrsaRecord(source) { OrsaConfig::open(source); }

void OrsaConfig::open(int source) {
  // An explicit source also fixes the process-wide choice: after OrsaConfig(2), a later
  // OrsaConfig() opens Lumen as well.
  if (source != UnknownDataSource)
    chosenSource.store(source, std::memory_order_relaxed);
  else
    source = orsaConfigDataSource();
  dataSource = source;
  // Only the registry source gets a store; under Lumen the record returns defaults.
  openStore(source, 3);
}

OrsaConfig::~OrsaConfig() = default;

}  // namespace cvconfig
