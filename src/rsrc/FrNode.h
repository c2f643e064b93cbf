// Find expressions compiled: the regular expression over resource names and
// the attribute conditions in braces that viFindRsrc selects resources with,
// as a tree of nodes that a find list builds once and matches against every
// candidate name.
//
// Every node sits in a chain: `next` is owned, `prev` borrowed. A node owns
// at most one chain of its own besides (a repeat's or a parenthesis' child,
// the left-hand side of an alternative or of an attribute conjunction, the
// value pattern of a string comparison), which childSlot() hands out.
//
// An expression may be long and its nodes deeply wrapped ("A|B|C|..." nests
// every alternative one level deeper, "A****" every star), so nothing walks a
// tree by recursing along a chain or into children: deleting, checking,
// dumping and matching loop along chains and keep their pending work on the
// heap, and use a fixed amount of the thread's stack however the expression
// looks. Building recurses once per parenthesis or string comparison, which
// is bounded by kMaxNesting; the text is bounded by kMaxExpressionLength.
//
// Matching is greedy and does not backtrack into groups: that is how the find
// language matches. It remembers each node's result at each position of the
// matched text, and each repeat's furthest good position, so its work grows
// with nodes times text length, not exponentially with the repeats.
//
// Ownership: deleting a node deletes the chain after it and everything it
// owns. Threads: a tree is built once and then used by one thread at a time
// (find lists run under the library-wide critical section); matching writes
// scratch numbers into the nodes and keeps its memory, for the next name, in
// the node it starts from. Failures are logged through errLog.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "visa.h"

class DumpDev;
class Resource;
class FrMatchRun;
struct FrMatchFrame;
struct FrMatchScratch;

// What lasts for one expression while it is built.
struct FrBuildContext {
  // The first "{" found the braces of the rest balanced.
  bool bracesChecked = false;
  // Groups (parentheses, string values) open around the text being built.
  int nesting = 0;
};

class FrNode {
 public:
  // The codes nodeType() answers.
  enum Type : ViInt32 {
    kStr = 0,
    kAnyChar = 1,
    kRepeat = 2,
    kBracket = 3,
    kOr = 4,
    kParen = 5,
    kAttrCompare = 6,
    kAttrAndOr = 7,
  };

  // Well above any real expression (names are at most 1023 characters, real
  // expressions nest a few groups); they bound the memory a match may use and
  // the stack that building uses.
  static constexpr int kMaxExpressionLength = 4096;
  static constexpr int kMaxNesting = 64;

  FrNode() = default;
  FrNode(const FrNode&) = delete;
  FrNode& operator=(const FrNode&) = delete;

  // Deletes the rest of the chain.
  virtual ~FrNode();               // 0
  virtual ViInt32 nodeType() = 0;  // 1
  // One line per node of the chain from here, each node's own chain indented
  // below it; the device's indentation is restored. Null writes nothing.
  virtual ViStatus dump(DumpDev* dev);  // 2
  // The structural check of the chain from here, in chain order, each node's
  // own chain checked where the node says; the first failure is logged and
  // returned.
  virtual ViStatus verify();  // 3
  // Matches the chain from here against the text at `cursor` (up to its NUL);
  // on success moves `cursor` past what the chain consumed, on failure leaves
  // it. `rsrc` answers attribute conditions (none are met without it).
  virtual bool match(const char*& cursor, Resource* rsrc);  // 4

  // Builds the chain for the (upper-cased) expression at `cursor`, up to the
  // end or an unmatched ")"; the cursor is left there. On success `root` is
  // the chain's head, owned by the caller; it is null when the expression
  // has no nodes (blanks only, or a ")" first): a chain without nodes, which
  // matches anywhere and consumes nothing. On failure `root` is null and the
  // logged status is returned.
  static ViStatus createTree(const char*& cursor, FrNode*& root);
  // The same for one group of an expression being built; `ctx` carries what
  // the groups share.
  static ViStatus createTree(const char*& cursor, FrNode*& root, FrBuildContext& ctx);
  // At the first "{" of an expression: the "{" and "}" from `cursor` to the
  // end must balance.
  static ViStatus checkCurlyBrace(const char* cursor, FrBuildContext& ctx);

  // Deletes a chain and everything its nodes own, one node at a time.
  static void destroyChain(FrNode* head);
  // Special characters of the language; all others are literal text.
  static bool isSpecial(char c);

  FrNode* next = nullptr;
  FrNode* prev = nullptr;

 protected:
  friend class FrMatchRun;

  // Links `node` at the end of the chain.
  static void append(FrNode* node, FrNode*& tail, FrNode*& root);
  // Puts `node` in the place of `tail`, which leaves the chain unlinked.
  static void replaceTail(FrNode* node, FrNode*& tail, FrNode*& root);
  // The link to the chain this node owns, or null when it owns none.
  virtual FrNode** childSlot() { return nullptr; }

  // verify() in parts: the node's own checks, then its own chain, then the
  // checks that come after the chain; then the rest of the chain.
  virtual ViStatus verifyOwn() { return VI_SUCCESS; }
  virtual ViStatus verifyAfterChild() { return VI_SUCCESS; }

  // dump() in parts: the node's own lines at the current indentation, its own
  // chain at childIndent() more, then (for the alternatives) betweenLine() at
  // 3 more, and the rest of the chain at restIndent() more.
  virtual void dumpOwn(DumpDev* dev) = 0;
  virtual int childIndent() { return 3; }
  virtual const char* betweenLine() { return nullptr; }
  virtual int restIndent() { return 0; }

  // One step of matching this node at frame.pos: see FrMatchRun. The base
  // passes straight on to the rest of the chain.
  virtual void matchStep(FrMatchRun& run, FrMatchFrame& frame);

 private:
  // Dense number within the tree being matched, for the run's tables.
  int matchIndex = -1;
  // The run's memory while this node heads the chain matched; made on the
  // first match.
  std::unique_ptr<FrMatchScratch> scratch_;
};

// One pending match of a node at a position.
struct FrMatchFrame {
  FrNode* node;
  int32_t pos;
  // Where the node's matchStep resumes: kStart, or a stage of its own.
  int32_t stage;
  // Scratch of the node's own stages.
  int32_t cur;
  int32_t base;
};

// The memory of the runs on one tree, kept for the next name.
struct FrMatchScratch {
  std::vector<FrMatchFrame> frames;
  // Per node number: where its row of results (and a repeat's row of
  // furthest positions) starts in `cells`, plus one; 0 while it has none.
  std::vector<int32_t> resultRows;
  std::vector<int32_t> furthestRows;
  // Rows of one cell per position of the text: 0 unknown, else outcome + 2.
  std::vector<int32_t> cells;
  std::vector<std::pair<int32_t, bool>> walked;
  std::vector<FrNode*> todo;
};

// One match of a tree against one text: the frames still to finish, and what
// is known of each node at each position. A node's result at a position
// depends only on the node, the chain after it, the text and the resource, so
// each is worked out once. An attribute is thus read at most once per
// condition and text, where matching every path again would read it again.
//
// A matchStep ends with exactly one of call, tail or finish and then leaves
// the frame alone (call may move the frames).
class FrMatchRun {
 public:
  static constexpr int32_t kStart = 0;
  static constexpr int32_t kFail = -1;
  static constexpr int32_t kUnknown = -2;

  FrMatchRun(const char* text, Resource* rsrc, FrMatchScratch& scratch);
  ~FrMatchRun();
  FrMatchRun(const FrMatchRun&) = delete;
  FrMatchRun& operator=(const FrMatchRun&) = delete;

  // The end of what the chain at `head` consumed from the start of the text,
  // or kFail.
  int32_t run(FrNode* head);

  // Resume `frame` at `stage` with result() the outcome of the chain at `node`
  // matched at `pos` (a null chain matches anywhere, consuming nothing).
  void call(FrMatchFrame& frame, FrNode* node, int32_t pos, int32_t stage);
  // The frame's outcome is that of the chain at `node` matched at `pos`.
  void tail(FrMatchFrame& frame, FrNode* node, int32_t pos);
  // The frame's outcome: the end position, or kFail.
  void finish(FrMatchFrame& frame, int32_t end);
  int32_t result() const { return result_; }

  // A repeat's furthest good position from `pos` on (kFail: none), or
  // kUnknown.
  int32_t furthest(FrNode* repeat, int32_t pos);
  void setFurthest(FrNode* repeat, int32_t pos, int32_t far);
  // The positions a repeat walked and whether the rest matched at each, for
  // the repeats still on the frame stack.
  std::vector<std::pair<int32_t, bool>>& walked;

  const char* const text;
  const int32_t length;
  Resource* const rsrc;

 private:
  static constexpr int32_t kTail = -1;
  // The cell of `node` at `pos` in `rows`, made on first use; -1 for a node
  // this run did not number.
  int64_t cell(std::vector<int32_t>& rows, FrNode* node, int32_t pos);
  void number(FrNode* head);

  FrMatchScratch& s_;
  int32_t result_ = kFail;
};
