// The engine's operations, each named once. Every enum, table, switch and dispatch label of the
// back end is expanded from these lists, so no two of them can disagree in order:
//
//   NORV_ST_IOPS, NORV_ST_FOPS, NORV_ST_COPS   operators (ops::IOp, ops::FOp, ops::COp) with
//                                              their source text
//   NORV_ST_NODE_KINDS                         what an expression node is (st::NodeKind)
//   NORV_ST_FORMS                              how code holds an operand (st::Form: inline
//                                              as st::Operand, or through a child node)
//   NORV_ST_WHATS                              the statement forms of a POU body (st::What)
//   NORV_ST_INSTRS                             the instructions (st::Op): each statement form
//                                              with its operand forms and operator, run by the
//                                              one dispatch loop in st/run.cc
//
// Adding an integer operator (one the parser already reads): one X line in NORV_ST_IOPS, its
// semantics in ops::DoI and its typing in Scope::Combine; the enum, the text lookup, the kind
// switch and the Arith instructions (class Other) follow from the list. A float operator: one
// line in NORV_ST_FOPS and its semantics in ops::ApplyF; its ArithF instructions follow. A
// statement form: one line in NORV_ST_WHATS with its shape, its handler NORV_ST_DO_<what> in
// st/run.cc and the compiler that emits it (st/stmt.cc); a missing handler does not compile.
#ifndef NORV_ST_OPCODES_H_
#define NORV_ST_OPCODES_H_

// X(name, source text, ...). The operators of integer arithmetic and of bit strings; BOOL logic
// uses kAnd, kOr and kXor too.
#define NORV_ST_IOPS(X, ...) \
  X(Add, "+", __VA_ARGS__)   \
  X(Sub, "-", __VA_ARGS__)   \
  X(Mul, "*", __VA_ARGS__)   \
  X(Div, "/", __VA_ARGS__)   \
  X(Mod, "MOD", __VA_ARGS__) \
  X(And, "AND", __VA_ARGS__) \
  X(Or, "OR", __VA_ARGS__)   \
  X(Xor, "XOR", __VA_ARGS__)

// X(name, source text, ...). Floating-point arithmetic.
#define NORV_ST_FOPS(X, ...) \
  X(Add, "+", __VA_ARGS__)   \
  X(Sub, "-", __VA_ARGS__)   \
  X(Mul, "*", __VA_ARGS__)   \
  X(Div, "/", __VA_ARGS__)

// X(name, source text, ...). Comparisons of every value class.
#define NORV_ST_COPS(X, ...) \
  X(Eq, "=", __VA_ARGS__)    \
  X(Ne, "<>", __VA_ARGS__)   \
  X(Lt, "<", __VA_ARGS__)    \
  X(Gt, ">", __VA_ARGS__)    \
  X(Le, "<=", __VA_ARGS__)   \
  X(Ge, ">=", __VA_ARGS__)

// X(name). What an expression node is; the node's layout follows from its kind (st/node.h):
//   General  any node read only through its eval function
//   Const    ConstNode: a constant
//   Cell     CellNode: one cell at a fixed index
//   Elem     ElemNode: an element of an array with one run-time index
//   IntOp    ops::Bin<int64_t, int64_t>, op an ops::IOp, aux the kind it computes in
//   FloatOp  ops::Bin<double, double>, op an ops::FOp, aux 1 for REAL
//   Compare  ops::Bin<bool, V>, op an ops::COp, aux the operands' value class (iec::Slot),
//            usigned for an unsigned integer order
//   Not      ops::Un<bool, bool>: BOOL negation
//   Logic    ops::Bin<bool, bool>, op ops::IOp kAnd, kOr or kXor
#define NORV_ST_NODE_KINDS(X) \
  X(General)                  \
  X(Const)                    \
  X(Cell)                     \
  X(Elem)                     \
  X(IntOp)                    \
  X(FloatOp)                  \
  X(Compare)                  \
  X(Not)                      \
  X(Logic)

// X(name). How code holds an operand (st::Operand; the offset forms are integer only):
//   Const        the constant c
//   Cell         the cell k
//   OffInt       the cell k plus c, cut to INT (a subtraction keeps c negated)
//   OffDint      the same cut to DINT
//   Expr         the expression node n
//   ElemCell     an array element (lo, hi, base, size, pos) indexed by the cell k
//   ElemOffInt   the same indexed by OffInt
//   ElemOffDint  the same indexed by OffDint
//   ElemExpr     the same indexed by the expression n
#define NORV_ST_FORMS(X, ...) \
  X(Const, __VA_ARGS__)       \
  X(Cell, __VA_ARGS__)        \
  X(OffInt, __VA_ARGS__)      \
  X(OffDint, __VA_ARGS__)     \
  X(Expr, __VA_ARGS__)        \
  X(ElemCell, __VA_ARGS__)    \
  X(ElemOffInt, __VA_ARGS__)  \
  X(ElemOffDint, __VA_ARGS__) \
  X(ElemExpr, __VA_ARGS__)

// The forms an array index takes (the element forms above, by their index).
#define NORV_ST_INDEX_FORMS(X, ...) \
  X(Cell, __VA_ARGS__)              \
  X(OffInt, __VA_ARGS__)            \
  X(OffDint, __VA_ARGS__)           \
  X(Expr, __VA_ARGS__)

// The forms the right operand of an instruction takes; also the forms of a CASE selector.
#define NORV_ST_RIGHT_FORMS(X, ...) \
  X(Const, __VA_ARGS__)             \
  X(Cell, __VA_ARGS__)              \
  X(Expr, __VA_ARGS__)

// The arithmetic instructions by operator: the ring operators cut by a shift, the bit
// operators, and the rest (division, remainder) through ops::DoI.
#define NORV_ST_ARITH(X, ...) \
  X(Add, __VA_ARGS__)         \
  X(Sub, __VA_ARGS__)         \
  X(Mul, __VA_ARGS__)         \
  X(And, __VA_ARGS__)         \
  X(Or, __VA_ARGS__)          \
  X(Xor, __VA_ARGS__)         \
  X(Other, __VA_ARGS__)

// X(name). The forms only a BOOL operand takes (after those of NORV_ST_FORMS):
//   Lits   one or two cells, each taken as it is or negated, joined by AND (OR by De Morgan:
//          the negation of the AND of the negations): ((B[k] ^ n0) & (B[c] ^ n1)) ^ n2 with
//          the bits n0, n1, n2 of neg; a lone literal has c = k and n1 = n0
#define NORV_ST_BOOL_ONLY_FORMS(X, ...) X(Lits, __VA_ARGS__)

// The forms a BOOL operand of an instruction takes.
#define NORV_ST_BOOL_FORMS(X, ...) \
  X(Const, __VA_ARGS__)            \
  X(Cell, __VA_ARGS__)             \
  X(Lits, __VA_ARGS__)             \
  X(Expr, __VA_ARGS__)

// The forms a floating-point operand takes: all but the integer offsets.
#define NORV_ST_FLOAT_FORMS(X, ...) \
  X(Const, __VA_ARGS__)             \
  X(Cell, __VA_ARGS__)              \
  X(Expr, __VA_ARGS__)              \
  X(ElemCell, __VA_ARGS__)          \
  X(ElemOffInt, __VA_ARGS__)        \
  X(ElemOffDint, __VA_ARGS__)       \
  X(ElemExpr, __VA_ARGS__)

// X(what, shape, ...): the statement forms of a POU body, one instruction array per body,
// control flow included (IF, CASE and FOR are jumps within the array). The shape names the
// operand forms A and B and the operators C its instructions come in, one instruction each
// (NORV_ST_INSTRS); the handler of each has them fixed. What each does, with the fields of
// st::Instr it uses (`to` is an index into the body's array):
//   End       the end of the body
//   Run       any statement not named below, run through its node `node`
//   Return    RETURN: the body ends
//   Jump      go on at `to` (not a statement: counts nothing)
//   Exit      EXIT: leave the loop at `depth`, go on at `to` (after its ForNext)
//   ForInit   FOR k := a TO b BY step: `to` is after the loop's ForNext, `bound` the most
//             operations one iteration of the body counts, `depth` the loop's nesting depth
//             within the body (0 outermost), `kind` k's kind
//   ForEmpty  the same loop with an empty body: its count and k's last value at once
//   ForNext   the end of an iteration of the loop at `depth`; the next one starts at `to`
//   Case      CASE a OF: the first of `arms` holding a goes on at its `to`, none at `to`
//   SetBool   B[k] := t
//   JumpBool  unless t, go on at `to` (IF and ELSIF; cost: the operations the test counts,
//             1 for an IF, 0 for an ELSIF)
//   Set       I[k] := a
//   SetElem   a := b with a an element of index form A: b first, then a's index
//   Arith     I[k] := a C b (kind: the kind C computes in, pos: where a division faults)
//   ExitIf    IF a C b THEN EXIT; END_IF for the loop at `depth`, going on at `to` (flip:
//             INT64_MIN for an unsigned order)
//   JumpCmp   unless a C b, go on at `to` (cost and flip as for JumpBool and ExitIf)
//   SetFloat  F[k] := x
//   ArithF    F[k] := x C y, rounded to REAL when real (pos: where a division faults)
#define NORV_ST_WHATS(X, ...)                   \
  X(End, NORV_ST_SHAPE_NONE, __VA_ARGS__)       \
  X(Run, NORV_ST_SHAPE_NONE, __VA_ARGS__)       \
  X(Return, NORV_ST_SHAPE_NONE, __VA_ARGS__)    \
  X(Jump, NORV_ST_SHAPE_NONE, __VA_ARGS__)      \
  X(Exit, NORV_ST_SHAPE_NONE, __VA_ARGS__)      \
  X(ForInit, NORV_ST_SHAPE_NONE, __VA_ARGS__)   \
  X(ForEmpty, NORV_ST_SHAPE_NONE, __VA_ARGS__)  \
  X(ForNext, NORV_ST_SHAPE_NONE, __VA_ARGS__)   \
  X(Case, NORV_ST_SHAPE_RIGHT, __VA_ARGS__)     \
  X(SetBool, NORV_ST_SHAPE_BOOL, __VA_ARGS__)   \
  X(JumpBool, NORV_ST_SHAPE_BOOL, __VA_ARGS__)  \
  X(Set, NORV_ST_SHAPE_ALL, __VA_ARGS__)        \
  X(SetElem, NORV_ST_SHAPE_ELEM, __VA_ARGS__)   \
  X(Arith, NORV_ST_SHAPE_ARITH, __VA_ARGS__)    \
  X(ExitIf, NORV_ST_SHAPE_CMP, __VA_ARGS__)     \
  X(JumpCmp, NORV_ST_SHAPE_CMP, __VA_ARGS__)    \
  X(SetFloat, NORV_ST_SHAPE_FLOAT, __VA_ARGS__) \
  X(ArithF, NORV_ST_SHAPE_FARITH, __VA_ARGS__)

// X(what, A, B, C, family): the instructions, each statement form once per combination its
// shape names. family says what C is: None, Arith (NORV_ST_ARITH), Cmp (NORV_ST_COPS) or Float
// (NORV_ST_FOPS).
//   NONE    no operand forms
//   RIGHT   A in NORV_ST_RIGHT_FORMS
//   BOOL    A in NORV_ST_BOOL_FORMS
//   ALL     A in NORV_ST_FORMS
//   ELEM    A in NORV_ST_INDEX_FORMS (the target element's index), B in NORV_ST_FORMS
//   ARITH   A in NORV_ST_FORMS, B in NORV_ST_RIGHT_FORMS, C in NORV_ST_ARITH
//   CMP     A in NORV_ST_FORMS, B in NORV_ST_RIGHT_FORMS, C in NORV_ST_COPS
//   FLOAT   A in NORV_ST_FLOAT_FORMS
//   FARITH  A in NORV_ST_FLOAT_FORMS, B in NORV_ST_RIGHT_FORMS, C in NORV_ST_FOPS
#define NORV_ST_SHAPE_NONE(W, X) X(W, None, None, None, None)
#define NORV_ST_SH_A(A, W, X) X(W, A, None, None, None)
#define NORV_ST_SHAPE_RIGHT(W, X) NORV_ST_RIGHT_FORMS(NORV_ST_SH_A, W, X)
#define NORV_ST_SHAPE_ALL(W, X) NORV_ST_FORMS(NORV_ST_SH_A, W, X)
#define NORV_ST_SHAPE_BOOL(W, X) NORV_ST_BOOL_FORMS(NORV_ST_SH_A, W, X)
#define NORV_ST_SHAPE_FLOAT(W, X) NORV_ST_FLOAT_FORMS(NORV_ST_SH_A, W, X)
#define NORV_ST_SH_ELEM_B(B, IX, W, X) X(W, IX, B, None, None)
#define NORV_ST_SH_ELEM(IX, W, X) NORV_ST_FORMS(NORV_ST_SH_ELEM_B, IX, W, X)
#define NORV_ST_SHAPE_ELEM(W, X) NORV_ST_INDEX_FORMS(NORV_ST_SH_ELEM, W, X)
#define NORV_ST_SH_ARITH_C(C, A, B, W, X) X(W, A, B, C, Arith)
#define NORV_ST_SH_ARITH_B(B, A, W, X) NORV_ST_ARITH(NORV_ST_SH_ARITH_C, A, B, W, X)
#define NORV_ST_SH_ARITH(A, W, X) NORV_ST_RIGHT_FORMS(NORV_ST_SH_ARITH_B, A, W, X)
#define NORV_ST_SHAPE_ARITH(W, X) NORV_ST_FORMS(NORV_ST_SH_ARITH, W, X)
#define NORV_ST_SH_CMP_C(C, T, A, B, W, X) X(W, A, B, C, Cmp)
#define NORV_ST_SH_CMP_B(B, A, W, X) NORV_ST_COPS(NORV_ST_SH_CMP_C, A, B, W, X)
#define NORV_ST_SH_CMP(A, W, X) NORV_ST_RIGHT_FORMS(NORV_ST_SH_CMP_B, A, W, X)
#define NORV_ST_SHAPE_CMP(W, X) NORV_ST_FORMS(NORV_ST_SH_CMP, W, X)
#define NORV_ST_SH_FARITH_C(C, T, A, B, W, X) X(W, A, B, C, Float)
#define NORV_ST_SH_FARITH_B(B, A, W, X) NORV_ST_FOPS(NORV_ST_SH_FARITH_C, A, B, W, X)
#define NORV_ST_SH_FARITH(A, W, X) NORV_ST_RIGHT_FORMS(NORV_ST_SH_FARITH_B, A, W, X)
#define NORV_ST_SHAPE_FARITH(W, X) NORV_ST_FLOAT_FORMS(NORV_ST_SH_FARITH, W, X)
#define NORV_ST_I_WHAT(W, SHAPE, X) SHAPE(W, X)
#define NORV_ST_INSTRS(X) NORV_ST_WHATS(NORV_ST_I_WHAT, X)

#endif  // NORV_ST_OPCODES_H_
