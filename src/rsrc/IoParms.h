// A VISA resource string taken apart: its "::"-separated tokens, the
// interface, the parameters and the resource class, and the canonical and
// alternate names under which the resource list keeps the resource.
//
// A plain value object: construct, parse, query, destroy. The library and the
// interface drivers both use it.
// Ownership: an IoParms owns every string it hands out; they stay valid until
// the next parse or the destructor. A store given to parse is borrowed and
// must outlive the object's use of it.
// Threads: one object belongs to one thread at a time; the legacy PXI setting
// is read once per process and may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "config/IOrsaBase.h"
#include "config/OrsaConfig.h"
#include "core/Export.h"
#include "visatype.h"

class CVVISA_CLASS_EXPORT IoParms {
 public:
  static constexpr int kMaxTokens = 10;
  static constexpr int kNameSize = 1024;  // canonical and alternate names, with the NUL
  static constexpr uint32_t kNotANumber = 0xFFFFFFFFu;

  IoParms();
  ~IoParms();
  IoParms(const IoParms&) = delete;
  IoParms& operator=(const IoParms&) = delete;

  // Takes `rsrcString` apart; the status is also kept as getLastError().
  // A failure is logged only when `logErrors` is true. A non-null `config`
  // (the product root with the interface tree) is used for the interface
  // lookups from now on instead of the object's own record.
  ViStatus parse(const char* rsrcString, bool logErrors = false,
                 cvconfig::IOrsaBase* config = nullptr);

  // With a null buffer or a size below 1: the kept name itself. Otherwise the
  // name copied (cut to size - 1) into the buffer, which is returned. Empty
  // when there is none.
  const char* getCanonicalName(char* buffer = nullptr, int size = 0);
  const char* getAlternateName(char* buffer = nullptr, int size = 0);

  // The two PXI instrument spellings, written into the buffer (empty when the
  // parsed name has no such form); the buffer is returned.
  char* makePxiLegacyName(char* buffer, int size);
  char* makePxiBusDevFuncName(char* buffer, int size);

  const char* getIntfName() const { return intfName; }
  ViUInt16 getIntfType() const;
  const char* getIntfTypeStr() const { return intfTypeStr; }
  const char* getRsrcClass() const;
  ViStatus getLastError() const { return lastError; }
  const char* getString(int i) const;
  uint32_t getValue(int i) const;
  int getpCount() const { return count >= 2 ? count - 2 : 0; }
  uint32_t getBoardNumber() const { return boardNumber; }

  // The interface's name in the companion library's naming: "<playback>"
  // during a simulation, else its configured "LANName" or "Name"; empty when
  // the interface is not configured. Returns the buffer.
  char* getBriskIntfName(char* buffer, int size);
  // The configured interface's "EnableExport" (0 when not configured).
  int isExportEnabled();
  // A text value of the configured interface's record, for the interface's
  // driver (a serial port's device node, say); empty when the interface is
  // not configured, has no such value, or it does not fit. Returns the buffer.
  char* getIntfValue(const char* valueName, char* buffer, int size);

  // "UseLegacyPxiInstrFormat", read once per process and kept.
  static bool usePxiLegacyInstrName();

 private:
  void clear();
  ViStatus split(const char* trimmed, size_t length, const char* given, bool* allocLogged);
  bool appendToken(const char* text, size_t length);
  bool paramCountValid() const;
  bool isNumeric(int i) const { return getValue(i) != kNotANumber; }
  // Formats into `out` (kNameSize bytes); false, and `out` empty, when the
  // name does not fit.
  bool formatName(char* out, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void makeCanonical(char* out);
  void makeAlternate(char* out);
  // A name made on first request and kept in `cache` until the next parse.
  const char* cachedName(char*& cache, uint32_t& cacheSize, void (IoParms::*make)(char*),
                         char* buffer, int size);
  void makePxiLegacy(char* out);
  void makePxiBusDevFunc(char* out);
  bool makePxiChassis(char* out);
  cvconfig::IOrsaBase* configuredInterface();

  int32_t count = 0;
  ViStatus lastError;
  char* tokens[kMaxTokens] = {};
  uint32_t tokenSizes[kMaxTokens] = {};
  char* rsrcString = nullptr;
  uint32_t rsrcStringSize = 0;
  char* canonicalName = nullptr;
  uint32_t canonicalNameSize = 0;
  char* alternateName = nullptr;
  uint32_t alternateNameSize = 0;
  char* intfTypeStr = nullptr;
  uint32_t intfTypeStrSize = 0;
  char rsrcClassStr[256] = {};
  uint32_t rsrcClassStrSize = 0;
  // Opened on the first interface lookup: most parses never need it, and
  // opening it reads the whole interface tree.
  std::unique_ptr<cvconfig::OrsaConfig> config;
  cvconfig::IOrsaBase* givenStore = nullptr;  // borrowed, replaces config's store when set
  uint32_t boardNumber = 0;
  char intfName[256] = {};
};

// Replaces the kept legacy PXI setting (0 or 1); -1 forgets it, so that the
// next use reads the configuration again.
void setPxiLegacySettingForTesting(int setting);
