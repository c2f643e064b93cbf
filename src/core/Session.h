// The object behind every session handle, and the contract with the interface
// drivers: every I/O operation of the VISA interface is a virtual slot whose
// base implementation reports VI_ERROR_NSUP_OPER; a driver's session class
// derives from Session and overrides the slots its interface supports. The
// slots are declared in their fixed order, which drivers are compiled against.
//
// The base itself keeps the calls in progress (so that a close never destroys
// a session under a call that has released the library-wide critical
// section), the session attributes, the exception event and the session's
// lock counts.
//
// Ownership: a session owns its event records, the contexts queued in them and
// the contexts it handed out (`contexts`); it borrows `rsrc` and `rmSession`.
// Threads: every slot runs under the library-wide critical section; enterClose
// and the event waits release it while they wait, and drivers may release it
// around blocking I/O.
#pragma once

#include <cstdarg>

#include "core/Context.h"
#include "core/List.h"
#include "core/Object.h"
#include "core/TypeIntrData.h"
#include "visa.h"

// Resource, Find and NkoHandleContainer are declared only by name because the header uses them
// only through pointers. Session extends Object: it overrides Object's lifecycle and attribute
// methods and adds the event, I/O, memory, lock and bus slots, numbered by the trailing comments
// up to 124. Two slots, beforeHandlerReplay and afterHandlerReplay, are pure, so Session cannot be
// instantiated and every driver class must define both. The session's state sits in public fields
// that the slots, the library and drivers can all read and write directly. As a result, the field
// layout, like the slot order, is part of what a derived class is compiled against.
class Resource;
class Find;
struct NkoHandleContainer;

// Adding, removing or reordering a virtual function here shifts every later vtable entry. A driver
// built against the old header would then call the wrong slot, so new slots can only go after the
// last one.
class CVVISA_CLASS_EXPORT Session : public Object {
 public:
  // `resource` is borrowed; it may be null for a session without one.
  explicit Session(Resource* resource);

  // Destruction is virtual through Object, so deleting a driver session by a Session or Object
  // pointer runs the driver's destructor before this one.
  ~Session() override;                   // 0
  ViInt32 objType() override;            // 1
  ViStatus dump(DumpDev* dev) override;  // 2
  // Registers with the resource and makes the session's events; called by
  // whoever made the session, before it is registered in the handle table.
  ViStatus initObject() override;                                                // 3
  ViStatus checkExceptionEvent(ViStatus status, const char* operName) override;  // 5
  // Each enterFunc must be matched by an exitFunc on every return path. enterClose waits until no
  // call is in progress, so a missing exitFunc would leave a close waiting.
  ViStatus enterFunc() override;                                                 // 6
  ViStatus exitFunc() override;                                                  // 7
  // Waits, with the critical section released, until no call is in progress.
  ViStatus enterClose() override;                                       // 8
  // The value arrives as a ViAttrState, so a setter of any attribute type passes its value through
  // that one type.
  ViStatus setAttribute(ViAttr attribute, ViAttrState value) override;  // 9
  // The value is written through an untyped pointer. The caller must supply storage as large as
  // the requested attribute's type, because this signature cannot check the size.
  ViStatus getAttribute(ViAttr attribute, void* value) override;        // 10
  virtual ViStatus sendToHdlr(ViEventType eventType, Context* context,
                              TypeIntrData* intrData);                                         // 11
  virtual ViStatus interruptOccurred(ViEventType eventType, Context* context);                 // 12
  virtual ViSession preferredHandle();                                                         // 13
  virtual ViStatus getIntrData(ViEventType eventType, TypeIntrData** intrData);                // 14
  virtual ViStatus installHandler(ViEventType eventType, ViHndlr handler, ViAddr userHandle);  // 15
  virtual ViStatus uninstallHandler(ViEventType eventType, ViHndlr handler,
                                    ViAddr userHandle);  // 16
  // Hands the caller a context through outContext and the event's type through outEventType. Per
  // the contexts field, such contexts stay owned by the session until they are closed.
  // noWaitOnSingleEvent returns a Context* for internal use.
  virtual ViStatus waitOnEvent(ViEventType eventType, ViUInt32 timeout, ViPEventType outEventType,
                               ViPEvent outContext);  // 17
  // Unlike enableEvent, these take one mechanism and report the earlier state through wasDisabled,
  // and nowDisabled below.
  virtual ViStatus mechEnableEvent(ViEventType eventType, ViUInt16 mechanism, ViEventFilter context,
                                   ViUInt16* wasDisabled);  // 18
  virtual ViStatus mechDisableEvent(ViEventType eventType, ViUInt16 mechanism,
                                    ViUInt16* nowDisabled);                       // 19
  virtual ViStatus mechDiscardEvents(ViEventType eventType, ViUInt16 mechanism);  // 20
  // Pure, so each driver decides what happens around a handler replay. beforeHandlerReplay
  // receives the interrupt data of the event being replayed; afterHandlerReplay receives nothing.
  virtual ViStatus afterHandlerReplay() = 0;                                      // 21
  virtual ViStatus beforeHandlerReplay(TypeIntrData* intrData) = 0;               // 22
  virtual ViStatus enableEvent(ViEventType eventType, ViUInt16 mechanism,
                               ViEventFilter context);                        // 23
  virtual ViStatus disableEvent(ViEventType eventType, ViUInt16 mechanism);   // 24
  virtual ViStatus discardEvents(ViEventType eventType, ViUInt16 mechanism);  // 25
  virtual ViStatus noWaitOnSingleEvent(ViEventType eventType, ViPEventType outEventType,
                                       Context** outContext);                                 // 26
  // The synchronous calls report the transferred byte count through retCount. The async forms
  // instead return a job id, which is the kind of value terminate takes.
  virtual ViStatus read(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount);                      // 27
  virtual ViStatus readAsync(ViPBuf buf, ViUInt32 count, ViPJobId jobId);                     // 28
  virtual ViStatus write(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount);                 // 29
  virtual ViStatus writeAsync(ViConstBuf buf, ViUInt32 count, ViPJobId jobId);                // 30
  virtual ViStatus terminate(ViUInt16 degree, ViJobId jobId);                                 // 31
  virtual ViStatus assertTrigger(ViUInt16 protocol);                                          // 32
  virtual ViStatus readSTB(ViPUInt16 status);                                                 // 33
  virtual ViStatus clear();                                                                   // 34
  virtual ViStatus setBuf(ViUInt16 mask, ViUInt32 size);                                      // 35
  // The formatted I/O slots receive an already started ViVAList. The caller that began the list
  // must end it, and the list cannot be walked twice.
  virtual ViStatus vPrintf(ViConstString writeFmt, ViVAList params);                          // 36
  virtual ViStatus vScanf(ViConstString readFmt, ViVAList params);                            // 37
  virtual ViStatus vQueryf(ViConstString writeFmt, ViConstString readFmt, ViVAList params);   // 38
  virtual ViStatus flush(ViUInt16 mask);                                                      // 39
  // Besides this family, setBuf and flush are the other slots that take a mask, which picks the
  // buffers they act on.
  virtual ViStatus bufWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount);              // 40
  virtual ViStatus bufRead(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount);                   // 41
  virtual ViStatus vSScanf(ViConstBuf buf, ViConstString readFmt, ViVAList params);           // 42
  virtual ViStatus vSPrintf(ViPBuf buf, ViConstString writeFmt, ViVAList params);             // 43
  // Every bus-access slot takes a 64-bit offset, the Ex and non-Ex forms alike. in and inEx take a
  // width with an untyped destination, so the caller's storage must match that width, for example
  // 4 bytes for a width of 32 bits.
  virtual ViStatus in(ViUInt16 space, ViBusAddress64 offset, ViUInt16 width, void* value);    // 44
  virtual ViStatus in8(ViUInt16 space, ViBusAddress64 offset, ViPUInt8 value);                // 45
  virtual ViStatus in16(ViUInt16 space, ViBusAddress64 offset, ViPUInt16 value);              // 46
  virtual ViStatus in32(ViUInt16 space, ViBusAddress64 offset, ViPUInt32 value);              // 47
  virtual ViStatus in64(ViUInt16 space, ViBusAddress64 offset, ViPUInt64 value);              // 48
  virtual ViStatus inEx(ViUInt16 space, ViBusAddress64 offset, ViUInt16 width, void* value);  // 49
  virtual ViStatus in8Ex(ViUInt16 space, ViBusAddress64 offset, ViPUInt8 value);              // 50
  virtual ViStatus in16Ex(ViUInt16 space, ViBusAddress64 offset, ViPUInt16 value);            // 51
  virtual ViStatus in32Ex(ViUInt16 space, ViBusAddress64 offset, ViPUInt32 value);            // 52
  virtual ViStatus in64Ex(ViUInt16 space, ViBusAddress64 offset, ViPUInt64 value);            // 53
  // out and outEx read the value through an untyped pointer of the given width; the sized forms
  // below take the value itself.
  virtual ViStatus out(ViUInt16 space, ViBusAddress64 offset, ViUInt16 width,
                       const void* value);                                        // 54
  virtual ViStatus out8(ViUInt16 space, ViBusAddress64 offset, ViUInt8 value);    // 55
  virtual ViStatus out16(ViUInt16 space, ViBusAddress64 offset, ViUInt16 value);  // 56
  virtual ViStatus out32(ViUInt16 space, ViBusAddress64 offset, ViUInt32 value);  // 57
  virtual ViStatus out64(ViUInt16 space, ViBusAddress64 offset, ViUInt64 value);  // 58
  virtual ViStatus outEx(ViUInt16 space, ViBusAddress64 offset, ViUInt16 width,
                         const void* value);                                        // 59
  virtual ViStatus out8Ex(ViUInt16 space, ViBusAddress64 offset, ViUInt8 value);    // 60
  virtual ViStatus out16Ex(ViUInt16 space, ViBusAddress64 offset, ViUInt16 value);  // 61
  virtual ViStatus out32Ex(ViUInt16 space, ViBusAddress64 offset, ViUInt32 value);  // 62
  virtual ViStatus out64Ex(ViUInt16 space, ViBusAddress64 offset, ViUInt64 value);  // 63
  // Takes an array of count elements.
  virtual ViStatus macro(ViCVMacroElem* elements, ViUInt32 count);                  // 64
  // Source and destination each carry their own space, offset and width. moveAsync and moveAsyncEx
  // return a job id that can be passed to terminate.
  virtual ViStatus move(ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth,
                        ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth,
                        ViBusSize length);  // 65
  virtual ViStatus moveEx(ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth,
                          ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth,
                          ViBusSize length);  // 66
  virtual ViStatus moveAsync(ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth,
                             ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth,
                             ViBusSize length, ViPJobId jobId);  // 67
  virtual ViStatus moveAsyncEx(ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth,
                               ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth,
                               ViBusSize length, ViPJobId jobId);  // 68
  // length counts elements of the slot's width, so buf must hold length of them. For example,
  // moveIn32 with a length of 4 needs 16 bytes.
  virtual ViStatus moveIn8(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                           ViAUInt8 buf);  // 69
  virtual ViStatus moveIn16(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                            ViAUInt16 buf);  // 70
  virtual ViStatus moveIn32(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                            ViAUInt32 buf);  // 71
  virtual ViStatus moveIn64(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                            ViAUInt64 buf);  // 72
  virtual ViStatus moveIn8Ex(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                             ViAUInt8 buf);  // 73
  virtual ViStatus moveIn16Ex(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                              ViAUInt16 buf);  // 74
  virtual ViStatus moveIn32Ex(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                              ViAUInt32 buf);  // 75
  virtual ViStatus moveIn64Ex(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                              ViAUInt64 buf);  // 76
  virtual ViStatus moveOut8(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                            ViAUInt8 buf);  // 77
  virtual ViStatus moveOut16(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                             ViAUInt16 buf);  // 78
  virtual ViStatus moveOut32(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                             ViAUInt32 buf);  // 79
  virtual ViStatus moveOut64(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                             ViAUInt64 buf);  // 80
  virtual ViStatus moveOut8Ex(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                              ViAUInt8 buf);  // 81
  virtual ViStatus moveOut16Ex(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                               ViAUInt16 buf);  // 82
  virtual ViStatus moveOut32Ex(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                               ViAUInt32 buf);  // 83
  virtual ViStatus moveOut64Ex(ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                               ViAUInt64 buf);  // 84
  // The mapped address comes back through address. unmapAddress takes no arguments, so it acts on
  // whatever mapping the session currently holds.
  virtual ViStatus mapAddress(ViUInt16 mapSpace, ViBusAddress64 mapOffset, ViBusSize mapSize,
                              ViBoolean access, ViAddr suggested, ViPAddr address);  // 85
  virtual ViStatus mapAddressEx(ViUInt16 mapSpace, ViBusAddress64 mapOffset, ViBusSize mapSize,
                                ViBoolean access, ViAddr suggested, ViPAddr address);  // 86
  virtual ViStatus unmapAddress();                                                     // 87
  // peek and poke take a raw address rather than space and offset, such as one returned by
  // mapAddress. As with in and out, the untyped forms use width to size value.
  virtual ViStatus peek(ViAddr address, ViUInt16 width, void* value);                  // 88
  virtual ViStatus peek8(ViAddr address, ViPUInt8 value);                              // 89
  virtual ViStatus peek16(ViAddr address, ViPUInt16 value);                            // 90
  virtual ViStatus peek32(ViAddr address, ViPUInt32 value);                            // 91
  virtual ViStatus peek64(ViAddr address, ViPUInt64 value);                            // 92
  virtual ViStatus poke(ViAddr address, ViUInt16 width, const void* value);            // 93
  virtual ViStatus poke8(ViAddr address, ViUInt8 value);                               // 94
  virtual ViStatus poke16(ViAddr address, ViUInt16 value);                             // 95
  virtual ViStatus poke32(ViAddr address, ViUInt32 value);                             // 96
  virtual ViStatus poke64(ViAddr address, ViUInt64 value);                             // 97
  // memAlloc returns a ViBusAddress offset and memAllocEx a 64-bit one; the offset goes back to
  // the free call of the same width.
  virtual ViStatus memAlloc(ViBusSize size, ViPBusAddress offset);                     // 98
  virtual ViStatus memAllocEx(ViBusSize size, ViPBusAddress64 offset);                 // 99
  virtual ViStatus memFree(ViBusAddress offset);                                       // 100
  virtual ViStatus memFreeEx(ViBusAddress64 offset);                                   // 101
  // Results come back as a Find object through findList, a count through retCount, and a
  // description written into instrDesc.
  virtual ViStatus findRsrc(ViConstString expr, Find** findList, ViPUInt32 retCount,
                            ViChar* instrDesc);  // 102
  // open is a slot of Session itself, so a session can make another session and return it through
  // the session argument.
  virtual ViStatus open(ViConstRsrc rsrcName, ViAccessMode accessMode, ViUInt32 openTimeout,
                        Session** session);  // 103
  // The granted key is written into accessKey. The session keeps its own key in lockKey, which
  // holds at most 255 characters plus the terminator.
  virtual ViStatus lock(ViAccessMode lockType, ViUInt32 timeout, ViConstString requestedKey,
                        ViChar* accessKey);                                                 // 104
  virtual ViStatus unlock();                                                                // 105
  virtual ViStatus enterLockOper(const char* operName);                                     // 106
  virtual ViStatus exitLockOper(const char* operName);                                      // 107
  virtual ViStatus gpibControlREN(ViUInt16 mode);                                           // 108
  virtual ViStatus vxiCommandQuery(ViUInt16 mode, ViUInt32 command, ViPUInt32 response);    // 109
  virtual ViStatus parseRsrc(ViConstRsrc rsrcName, ViPUInt16 intfType, ViPUInt16 intfNum);  // 110
  virtual ViStatus readToFile(ViConstString fileName, ViUInt32 count, ViPUInt32 retCount);  // 111
  virtual ViStatus writeFromFile(ViConstString fileName, ViUInt32 count,
                                 ViPUInt32 retCount);                                // 112
  virtual ViStatus gpibControlATN(ViUInt16 mode);                                    // 113
  virtual ViStatus gpibSendIFC();                                                    // 114
  virtual ViStatus gpibCommand(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount);  // 115
  virtual ViStatus gpibPassControl(ViUInt16 primAddr, ViUInt16 secAddr);             // 116
  virtual ViStatus assertUtilSignal(ViUInt16 line);                                  // 117
  virtual ViStatus assertIntrSignal(ViInt16 mode, ViUInt32 statusId);                // 118
  virtual ViStatus mapTrigger(ViInt16 trigSrc, ViInt16 trigDest, ViUInt16 mode);     // 119
  virtual ViStatus unmapTrigger(ViInt16 trigSrc, ViInt16 trigDest);                  // 120
  virtual ViStatus parseRsrcEx(ViConstRsrc rsrcName, ViPUInt16 intfType, ViPUInt16 intfNum,
                               ViChar* rsrcClass, ViChar* expandedUnaliasedName,
                               ViChar* aliasIfExists);  // 121
  // usbControlOut sends wLength bytes from buf. usbControlIn reads up to wLength bytes into buf
  // and reports the actual count through retCnt.
  virtual ViStatus usbControlOut(ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue,
                                 ViUInt16 wIndex, ViUInt16 wLength, ViConstBuf buf);  // 122
  virtual ViStatus usbControlIn(ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue,
                                ViUInt16 wIndex, ViUInt16 wLength, ViPBuf buf,
                                ViPUInt16 retCnt);  // 123
  // trigBuses and trigLines are parallel arrays of cnt entries each; failureIndex reports an index
  // into them.
  virtual ViStatus pxiReserveTriggers(ViInt16 cnt, ViAInt16 trigBuses, ViAInt16 trigLines,
                                      ViPInt16 failureIndex);  // 124

  // Has no default, so it holds whatever the constructor stores. That can be null, in which case
  // rsrcName also gives null.
  Resource* rsrc;
  // Known only by pointer here and null until set, so any use must allow for null before
  // initObject makes the session's events.
  NkoHandleContainer* eventIntrOccurred = nullptr;
  // Borrowed like rsrc and null by default, so a session may have no such link.
  Session* rmSession = nullptr;
  // A 64-bit value that starts at zero.
  ViUInt64 userData = 0;
  // Has no default here, unlike most neighbouring fields, so its value comes from the constructor.
  ViUInt32 maxQueueLength;
  // Starts at zero and is unsigned.
  ViUInt32 eventsEverEnabled = 0;
  // Stored alongside exceptionIntrData, which belongs to the session's exception event.
  ViUInt16 exceptionEnabled = 0;
  TypeIntrData exceptionIntrData;
  // Context pointers handed out by waitOnEvent and not yet closed.
  List contexts;
  // Shared and exclusive locks are counted apart. Both are unsigned, so a decrement at zero would
  // wrap to a huge value; each decrement must follow a counted lock.
  ViUInt32 sharedLockCount = 0;
  ViUInt32 exclusiveLockCount = 0;
  // Has no default here; it is filled by the constructor or later code.
  ViUInt32 processId;
  // A fixed buffer, so a key longer than 255 characters cannot be stored with its terminator.
  char lockKey[256];
  // Null by default, so it cannot be used until it has been made.
  NkoHandleContainer* closeEvent = nullptr;
  // Signed and starting at zero; a negative value would mean more exits than entries.
  ViInt32 inUseCount = 0;
  // A 16-bit flag that starts at zero.
  ViUInt16 closing = 0;

 protected:
  // The resource's name for registering contexts; null without a resource.
  const char* rsrcName();
};
