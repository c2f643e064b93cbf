// The base of everything a caller can hold a handle to: sessions, find lists,
// resources and event contexts.
//
// The virtual operations are declared in their fixed slot order; interface
// drivers are compiled against this order, so it never changes.
//
// Threads: every operation runs under the library-wide critical section.
#pragma once

#include "core/Export.h"
#include "visa.h"

class DumpDev;

// Object type numbers answered by objType.
enum ObjectType : ViInt32 {
  ObjTypeSession = 0,
  ObjTypeFind = 1,
  ObjTypeRsrcMgr = 2,
  ObjTypeResource = 3,
  ObjTypeContext = 4,
};

// Implementation attributes every object answers.
#ifndef VI_CVATTR_VISA_FRAMEWORK_DIR
#define VI_CVATTR_VISA_FRAMEWORK_DIR (0x0FFF003BUL)
#endif
#ifndef VI_CVATTR_ORSA_DIR
#define VI_CVATTR_ORSA_DIR (0x0FFF003CUL)
#endif
#ifndef VI_CVATTR_ORSA_REG_PATH
#define VI_CVATTR_ORSA_REG_PATH (0x0FFF003DUL)
#endif

// The implementation's identity for VI_ATTR_RSRC_MANF_ID / _NAME. The id is
// above the 12-bit range the VXIbus consortium assigns, so it names no
// instrument vendor.
inline constexpr ViUInt16 kCvManufacturerId = 0x3FC3;
inline constexpr const char kCvManufacturerName[] = "Corvane";
// VI_ATTR_RSRC_IMPL_VERSION and VI_ATTR_RSRC_SPEC_VERSION.
inline constexpr ViUInt32 kCvImplVersion = 0x512507D2;
inline constexpr ViUInt32 kCvSpecVersion = 0x00500100;

class CVVISA_CLASS_EXPORT Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Frees the handle's table entry.
  virtual ~Object();                    // 0
  virtual ViInt32 objType() = 0;        // 1
  virtual ViStatus dump(DumpDev* dev);  // 2
  virtual ViStatus initObject();        // 3
  // Registers this object under `name` (borrowed, must outlive the entry);
  // `requested` 1..255 asks for that number. On success `*out` and `handle`
  // hold the new number.
  virtual ViStatus addToViTable(ViSession* out, const char* name, ViSession requested);  // 4
  virtual ViStatus checkExceptionEvent(ViStatus status, const char* operName);           // 5
  virtual ViStatus enterFunc() = 0;                                                      // 6
  virtual ViStatus exitFunc() = 0;                                                       // 7
  virtual ViStatus enterClose() = 0;                                                     // 8
  virtual ViStatus setAttribute(ViAttr attribute, ViAttrState value);                    // 9
  // Strings are copied whole with their terminator; the caller's buffer must hold them.
  virtual ViStatus getAttribute(ViAttr attribute, void* value);  // 10

  ViSession handle = 0;
};

// The close path of viClose: at performance level 0 waits through enterClose
// for the calls in progress and destroys the object only when that returned
// VI_SUCCESS (another thread's close in progress gives its status back and
// leaves the object alone); at other levels destroys it at once. Called with
// the library-wide critical section held.
CVVISA_CLASS_EXPORT ViStatus closeObject(Object* object);

// Marks, for the life of the scope, that a user's handler runs on this
// thread for `object`: the object cannot be closed from inside it (the
// handler's caller still uses it), and a viClose there fails at once
// instead of waiting for itself.
class HandlerScope {
 public:
  explicit HandlerScope(const Object* object);
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
  static bool active(const Object* object);

 private:
  const Object* object_;
  HandlerScope* outer_;
};
