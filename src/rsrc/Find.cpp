/*
 * Keeps the resource names a find expression selects and hands them out one at a time. The
 * constructor copies and upper-cases the expression, then compiles and checks it with
 * FrNode::createTree and verify, keeping any failure in ctorStatus. CheckAndInsertEntry returns
 * that status for every candidate offered while `filling` is set. Done clears `filling`, reports
 * the count and the first match, and leaves the list cursor on the second match, where findNext
 * continues; findNext refuses while filling. Every stored name is a heap copy owned by `matches`.
 */
#include "rsrc/Find.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/DumpDev.h"
#include "os/Log.h"
#include "rsrc/FrNode.h"
#include "rsrc/RsrcMgrSession.h"

namespace {

// Returns null when malloc fails, and callers report that as VI_ERROR_ALLOC.
char* copyText(const char* text) {
  size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy) std::memcpy(copy, text, length + 1);
  return copy;
}

// The caller's buffer holds VI_FIND_BUFLEN bytes; a longer name is cut there
// rather than written past its end.
void copyOut(ViChar* buffer, const char* name) {
  size_t length = std::strlen(name);
  if (length >= VI_FIND_BUFLEN) {
    warnLog("Find: '%.64s...' is longer than %d characters; it is returned cut", name,
            VI_FIND_BUFLEN - 1);
    // A name of exactly VI_FIND_BUFLEN characters keeps its first VI_FIND_BUFLEN - 1, and the
    // terminator takes the last byte.
    length = VI_FIND_BUFLEN - 1;
  }
  std::memcpy(buffer, name, length);
  buffer[length] = 0;
}

}  // namespace

Find::Find(const char* text) {
  // A null expression is read as the empty one, so `expression` is always a string while
  // construction succeeds.
  expression = copyText(text ? text : "");
  if (!expression) {
    ctorStatus = errLog(VI_ERROR_ALLOC, "Find::Find, Can't allocate memory for expression '%s'",
                        text ? text : "");
    return;
  }
  for (char* c = expression; *c; ++c)
    *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  const char* cursor = expression;
  ctorStatus = FrNode::createTree(cursor, root);
  // verify runs only on a non-empty tree; an expression of blanks leaves root null with
  // VI_SUCCESS.
  if (ctorStatus == VI_SUCCESS && root) ctorStatus = root->verify();
}

Find::~Find() {
  while (void* item = matches.First()) {
    matches.Delete(item);
    // Each name is a malloc'd copy, so it is freed once it leaves the list.
    std::free(item);
  }
  delete root;
  std::free(expression);
  // Leaving the session's openFinds keeps the session from deleting this list again when it goes.
  if (parentSession) parentSession->openFinds.Delete(this);
}

ViInt32 Find::objType() { return ObjTypeFind; }
ViStatus Find::enterFunc() { return VI_SUCCESS; }
ViStatus Find::exitFunc() { return VI_SUCCESS; }
ViStatus Find::enterClose() { return VI_SUCCESS; }

ViStatus Find::CheckAndInsertEntry(const char* name, Resource* rsrc, ViBoolean* matched) {
  *matched = VI_FALSE;
  if (!filling)
    return errLog(VI_ERROR_SYSTEM_ERROR, "Find::CheckAndInsertEntry, Called at incorrect time");
  if (ctorStatus != VI_SUCCESS) return ctorStatus;
  if (!name) return VI_SUCCESS;
  const char* cursor = name;
  // An empty tree (an expression of blanks, or one cut short by ")") matches
  // anywhere, like a chain without nodes.
  if (root && !root->match(cursor, rsrc)) return VI_SUCCESS;
  // The whole name must be consumed: if the tree takes only "GPIB0" of "GPIB0::1::INSTR", the
  // cursor rests on "::1::INSTR" and the name is not selected.
  if (root && *cursor) return VI_SUCCESS;
  // Without a tree nothing is consumed, so only an empty name is selected.
  if (!root && *name) return VI_SUCCESS;
  char* copy = copyText(name);
  // A nonzero Insert counts as failure, and the copy is freed so that nothing leaks.
  if (!copy || matches.Insert(copy)) {
    std::free(copy);
    return errLog(VI_ERROR_ALLOC,
                  "Find::CheckAndInsertEntry, can't allocate space for copy of string '%s'", name);
  }
  *matched = VI_TRUE;
  return VI_SUCCESS;
}

ViStatus Find::Done(ViChar* firstName, ViUInt32* count) {
  if (!filling) return errLog(VI_ERROR_SYSTEM_ERROR, "Find::Done, Called at incorrect time");
  filling = 0;
  *count = matches.Count();
  const char* first = static_cast<const char*>(matches.First());
  if (!first) {
    return errLog(VI_ERROR_RSRC_NFOUND, "Find::Done, No matching resources found for '%s'",
                  expression);
  }
  copyOut(firstName, first);
  // Moving past the first match leaves the cursor where findNext reads.
  matches.Next();
  return VI_SUCCESS;
}

ViStatus Find::findNext(ViChar* name) {
  if (filling) return errLog(VI_ERROR_SYSTEM_ERROR, "Find::findNext, Called at incorrect time");
  // Current is the name after the last one handed out; it is null once the list is used up.
  const char* next = static_cast<const char*>(matches.Current());
  if (!next) {
    return errLog(VI_ERROR_RSRC_NFOUND, "Find::findNext, No more matching resources found for '%s'",
                  expression);
  }
  copyOut(name, next);
  matches.Next();
  return VI_SUCCESS;
}

ViStatus Find::dump(DumpDev* dev) {
  if (!dev) return VI_SUCCESS;
  dev->printf("#Find: \"%s\"%s", expression ? expression : "", filling ? " (Filling)" : "");
  dev->indent += 3;
  Object::dump(dev);
  dev->printf("Parent Session: %p", static_cast<void*>(parentSession));
  dev->printf("Parse Tree:");
  dev->indent += 3;
  if (root) root->dump(dev);
  dev->indent -= 3;
  if (ctorStatus != VI_SUCCESS)
    dev->printf("Constructor Error:  %ld", static_cast<long>(ctorStatus));
  dev->printf("Matching Resources");
  // The arrow marks the name that findNext returns next.
  const ListNode* position = matches.cursor;
  for (const ListNode* node = matches.head; node; node = node->next) {
    dev->printf("%s\"%s\"", node == position ? " ->" : "   ", static_cast<const char*>(node->item));
  }
  dev->indent -= 3;
  return VI_SUCCESS;
}
