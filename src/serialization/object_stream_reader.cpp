// The restricted object-stream reader.
//
// A reader of the pickle format (protocols 0 to 5) that resolves only the
// admitted names: complex, set, frozenset and bytearray of builtins, NumPy's
// array and element-type classes, and the functions NumPy's pickling names
// to rebuild arrays and array scalars (object_stream_admitted.cpp). Every
// other name is refused with pickle.UnpicklingError when the reader reaches
// it, before anything is imported or called.
//
// Why not pickle.Unpickler with a find_class hook: NumPy's own rebuilding
// trusts the stream, and a stream of a hundred bytes naming only admitted
// names crashes the process through it. So this reader runs the pickle
// machine itself, and rebuilds NumPy's element types and arrays its own way
// (object_stream_numpy.hpp).
//
// It also bounds what a stream can make it hold and do: every counted length
// is checked against the bytes that remain before anything is allocated, the
// memo grows densely only up to the stream's length, and the rest (sizes
// written as numbers, nesting, hashing, the cost of the value handed back) is
// counted against allowances that grow with the stream's size
// (object_stream_limits.hpp).
#include "serialization/object_stream_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/buffer.hpp"
#include "runtime/gil.hpp"
#include "runtime/runtime.hpp"
#include "serialization/object_stream_admitted.hpp"
#include "serialization/object_stream_errors.hpp"
#include "serialization/object_stream_limits.hpp"
#include "serialization/object_stream_numpy.hpp"

namespace tessmir::serialization {

namespace object_stream {
namespace {

using rt::checked;
using rt::new_bytes;

// The opcodes of the pickle format, under the names the pickle module gives
// them, by the protocol that brought them in (a table, kept packed).
// clang-format off
enum class Opcode : uint8_t {
    // protocols 0 and 1
    MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', FLOAT = 'F', INT = 'I',
    BININT = 'J', BININT1 = 'K', LONG = 'L', BININT2 = 'M', NONE = 'N', PERSID = 'P',
    BINPERSID = 'Q', REDUCE = 'R', STRING = 'S', BINSTRING = 'T', SHORT_BINSTRING = 'U',
    UNICODE = 'V', BINUNICODE = 'X', APPEND = 'a', BUILD = 'b', GLOBAL = 'c', DICT = 'd',
    EMPTY_DICT = '}', APPENDS = 'e', GET = 'g', BINGET = 'h', INST = 'i', LONG_BINGET = 'j',
    LIST = 'l', EMPTY_LIST = ']', OBJ = 'o', PUT = 'p', BINPUT = 'q', LONG_BINPUT = 'r',
    SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G',
    // protocol 2
    PROTO = 0x80, NEWOBJ = 0x81, EXT1 = 0x82, EXT2 = 0x83, EXT4 = 0x84, TUPLE1 = 0x85,
    TUPLE2 = 0x86, TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b,
    // protocol 3
    BINBYTES = 'B', SHORT_BINBYTES = 'C',
    // protocol 4
    SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e, EMPTY_SET = 0x8f,
    ADDITEMS = 0x90, FROZENSET = 0x91, NEWOBJ_EX = 0x92, STACK_GLOBAL = 0x93, MEMOIZE = 0x94,
    FRAME = 0x95,
    // protocol 5
    BYTEARRAY8 = 0x96, NEXT_BUFFER = 0x97, READONLY_BUFFER = 0x98,
};
// clang-format on

constexpr int kHighestProtocol = 5;

// The memo: dense slots up to the stream's length (a legitimate stream
// spends at least one byte per memoized object), sparse above it.
class Memo {
public:
    explicit Memo(Py_ssize_t dense_limit) : dense_limit_(static_cast<uint64_t>(dense_limit)) {}

    void put(uint64_t idx, nb::handle obj) {
        nb::object *slot;
        if (idx < dense_limit_) {
            if (idx >= dense_.size())
                dense_.resize(idx + 1);
            slot = &dense_[idx];
        } else {
            slot = &sparse_[idx];
        }
        if (!slot->is_valid())
            ++count_;
        *slot = nb::borrow(obj);
    }

    nb::handle get(uint64_t idx) const {
        if (idx < dense_.size())
            return dense_[idx];
        auto it = sparse_.find(idx);
        return it == sparse_.end() ? nb::handle() : nb::handle(it->second);
    }

    uint64_t count() const { return count_; }

private:
    uint64_t dense_limit_;
    std::vector<nb::object> dense_;
    std::unordered_map<uint64_t, nb::object> sparse_;
    uint64_t count_ = 0;
};

class Reader {
public:
    Reader(const char *data, Py_ssize_t size)
        : p_(reinterpret_cast<const uint8_t *>(data)),
          end_(p_ + size),
          memo_(size),
          limits_(size) {}

    nb::object load();

private:
    // ---- input (inlined wherever used: a call per opcode costs a stream of
    // small values several percent)
    [[gnu::always_inline]] const uint8_t *take(uint64_t n) {
        if (n > static_cast<uint64_t>(end_ - p_))
            truncated();
        const uint8_t *s = p_;
        p_ += n;
        return s;
    }
    [[gnu::always_inline]] uint64_t read_le(int n) {
        const uint8_t *s = take(n);
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(s[i]) << (8 * i);
        return v;
    }
    int64_t read_le_signed32() { return static_cast<int32_t>(static_cast<uint32_t>(read_le(4))); }
    // One text line without its newline; `min_len` characters at least.
    std::string_view read_line(size_t min_len = 1) {
        const void *nl = std::memchr(p_, '\n', static_cast<size_t>(end_ - p_));
        if (!nl)
            truncated();
        size_t len = static_cast<size_t>(static_cast<const uint8_t *>(nl) - p_);
        std::string_view line(reinterpret_cast<const char *>(p_), len);
        p_ += len + 1;
        if (len < min_len)
            truncated();
        return line;
    }

    // ---- the stack and its marks
    [[noreturn]] void underflow() {
        refuse(marks_.empty() ? "unpickling stack underflow" : "unexpected MARK found");
    }
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(stack_.size()); }
    void push(nb::object obj) { stack_.push_back(std::move(obj)); }
    nb::object pop() {
        if (size() <= fence_)
            underflow();
        nb::object obj = std::move(stack_.back());
        stack_.pop_back();
        return obj;
    }
    nb::handle top() {
        if (size() <= fence_)
            underflow();
        return stack_.back();
    }
    Py_ssize_t marker() {
        if (marks_.empty())
            refuse("could not find MARK");
        Py_ssize_t mark = marks_.back();
        marks_.pop_back();
        fence_ = marks_.empty() ? 0 : marks_.back();
        return mark;
    }
    void truncate(Py_ssize_t start) { stack_.resize(static_cast<size_t>(start)); }
    // Whether items stand from `x` up for APPEND(S) or SETITEM(S) to put into
    // the container just below `x`, which must lie within the current mark.
    bool items_from(Py_ssize_t x) {
        if (x > size() || x <= fence_)
            underflow();
        return size() > x;
    }
    nb::object pop_tuple(Py_ssize_t start) {
        if (start < fence_ || start > size())
            underflow();
        nb::object tuple = checked(PyTuple_New(size() - start));
        for (Py_ssize_t i = start; i < size(); ++i)
            PyTuple_SET_ITEM(tuple.ptr(), i - start, stack_[i].release().ptr());
        truncate(start);
        uint64_t cost = limits_.items_cost(tuple);
        limits_.note_nesting(tuple, limits_.nesting_of_items(tuple),
                             cost > limits_.hash_cost(tuple) ? cost : 0);
        return tuple;
    }
    nb::object pop_list(Py_ssize_t start) {
        nb::object list = checked(PyList_New(size() - start));
        for (Py_ssize_t i = start; i < size(); ++i)
            PyList_SET_ITEM(list.ptr(), i - start, stack_[i].release().ptr());
        truncate(start);
        return list;
    }

    // ---- the opcodes: one method each, or one for a group that differs only
    // in the width of its argument. The table of them is inlined into the
    // loop of load(), as the input readers are.
    [[gnu::always_inline]] inline void execute(Opcode op);
    nb::object load_stop();
    void load_mark();
    void load_pop();
    void load_pop_mark();
    void load_dup();
    void load_float();
    void load_binfloat();
    void load_int();
    void load_binint(int nbytes);
    void load_long();
    void load_counted_long(int nbytes);
    void load_string();
    void load_binstring();
    void load_short_binstring();
    void load_unicode();
    void load_binunicode(int nbytes);
    void load_binbytes(int nbytes);
    void load_bytearray8();
    void load_tuple();
    void load_counted_tuple(Py_ssize_t n);
    void load_list();
    void do_append(Py_ssize_t x);
    void load_dict();
    void do_setitems(Py_ssize_t x);
    void load_additems();
    void load_frozenset();
    void load_global();
    void load_stack_global();
    void load_extension(int nbytes);
    void load_reduce();
    void load_build();
    void load_inst();
    void load_obj();
    void load_newobj();
    void load_newobj_ex();
    void load_get();
    void load_binget(int nbytes);
    void load_put();
    void load_binput(int nbytes);
    void load_memoize();
    void load_proto();
    void load_frame();
    void load_readonly_buffer();
    [[noreturn]] void load_persid();
    [[noreturn]] void load_next_buffer();
    [[noreturn]] void invalid_opcode(uint8_t byte);

    void memo_put(uint64_t idx, nb::handle obj);
    nb::object memo_get(uint64_t idx);
    nb::object decode_string(std::string_view raw);

    // ---- admitted construction
    nb::object call(nb::handle callable, nb::handle args);
    nb::object new_object(nb::handle cls, nb::handle args, nb::handle kwargs);
    nb::object instantiate(nb::handle cls, nb::handle args);
    nb::object call_bytearray(nb::handle args);
    void mark_pending(nb::handle obj, Admitted kind);

    const uint8_t *p_, *end_;
    std::vector<nb::object> stack_;
    std::vector<Py_ssize_t> marks_;
    Py_ssize_t fence_ = 0;
    Memo memo_;
    int proto_ = 0;
    Limits limits_;

    // Element types and arrays awaiting their state (BUILD), with the memo
    // slots that hold them, so the rebuilt object can take their place.
    struct Pending {
        Admitted kind;
        nb::object obj;
        std::vector<uint64_t> memo_slots;
    };
    std::unordered_map<PyObject *, Pending> pending_;
};

// ---- stream bytes as values and as text in messages ---------------------------

// A bytes (or bytearray) copy of stream bytes; large ones are copied with
// the GIL released.
nb::object copy_out(const uint8_t *data, uint64_t n, bool mutable_copy) {
    Py_ssize_t size = static_cast<Py_ssize_t>(n);
    if (n <= rt::kReleaseGilAbove)
        return mutable_copy ? checked(PyByteArray_FromStringAndSize(
                                  reinterpret_cast<const char *>(data), size))
                            : new_bytes(data, size);
    nb::object out = mutable_copy ? checked(PyByteArray_FromStringAndSize(nullptr, size))
                                  : checked(PyBytes_FromStringAndSize(nullptr, size));
    char *dst = mutable_copy ? PyByteArray_AS_STRING(out.ptr()) : PyBytes_AS_STRING(out.ptr());
    rt::GilRelease release;
    std::memcpy(dst, data, static_cast<size_t>(n));
    return out;
}

nb::object utf8_text(std::string_view text) {
    Py_ssize_t size = static_cast<Py_ssize_t>(text.size());
    return checked(PyUnicode_DecodeUTF8(text.data(), size, nullptr));
}

// Stream bytes as they stand in a message: repr of a bytes object, so that
// bytes that are no UTF-8 (or no text at all) are shown, never decoded.
// Long texts are cut to their first 200 bytes.
std::string quote(std::string_view raw) {
    constexpr size_t kShown = 200;
    nb::object bytes = new_bytes(raw.data(), static_cast<Py_ssize_t>(std::min(raw.size(), kShown)));
    return rt::text(checked(PyObject_Repr(bytes.ptr()))) + (raw.size() > kShown ? "..." : "");
}

// Text of a number opcode: printable ASCII only, so that the interpreter's
// parsers never see a NUL that would end the text early or bytes they would
// decode to quote them.
std::string number_text(std::string_view text, const char *what) {
    for (char c : text)
        if (c < 0x20 || c > 0x7e)
            refuse(std::string("invalid ") + what + " literal " + quote(text));
    return std::string(text);
}

nb::object parse_long(std::string_view text, int base) {
    std::string s = number_text(text, "int");
    char *end = nullptr;
    nb::object value = checked(PyLong_FromString(s.c_str(), &end, base));
    if (end != s.c_str() + s.size())
        refuse("invalid literal for int() with base " + std::to_string(base) + ": " + quote(text));
    return value;
}

uint64_t parse_index(std::string_view text, const char *what) {
    nb::object value = parse_long(text, 10);
    long long idx = PyLong_AsLongLong(value.ptr());
    if (idx == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (idx < 0)
        refuse(std::string("negative ") + what + " argument");
    return static_cast<uint64_t>(idx);
}

// ---- the machine ------------------------------------------------------------

inline void Reader::execute(Opcode op) {
    using enum Opcode;
    switch (op) {
    case MARK: return load_mark();
    case STOP: return;  // ends load()
    case POP: return load_pop();
    case POP_MARK: return load_pop_mark();
    case DUP: return load_dup();
    case FLOAT: return load_float();
    case BINFLOAT: return load_binfloat();
    case INT: return load_int();
    case BININT: return load_binint(4);
    case BININT1: return load_binint(1);
    case BININT2: return load_binint(2);
    case LONG: return load_long();
    case LONG1: return load_counted_long(1);
    case LONG4: return load_counted_long(4);
    case NONE: return push(nb::none());
    case NEWTRUE: return push(nb::borrow(Py_True));
    case NEWFALSE: return push(nb::borrow(Py_False));
    case STRING: return load_string();
    case BINSTRING: return load_binstring();
    case SHORT_BINSTRING: return load_short_binstring();
    case UNICODE: return load_unicode();
    case BINUNICODE: return load_binunicode(4);
    case SHORT_BINUNICODE: return load_binunicode(1);
    case BINUNICODE8: return load_binunicode(8);
    case BINBYTES: return load_binbytes(4);
    case SHORT_BINBYTES: return load_binbytes(1);
    case BINBYTES8: return load_binbytes(8);
    case BYTEARRAY8: return load_bytearray8();
    case EMPTY_TUPLE: return push(checked(PyTuple_New(0)));
    case TUPLE: return load_tuple();
    case TUPLE1: return load_counted_tuple(1);
    case TUPLE2: return load_counted_tuple(2);
    case TUPLE3: return load_counted_tuple(3);
    case EMPTY_LIST: return push(checked(PyList_New(0)));
    case LIST: return load_list();
    case APPEND: return do_append(size() - 1);
    case APPENDS: return do_append(marker());
    case EMPTY_DICT: return push(checked(PyDict_New()));
    case DICT: return load_dict();
    case SETITEM: return do_setitems(size() - 2);
    case SETITEMS: return do_setitems(marker());
    case EMPTY_SET: return push(checked(PySet_New(nullptr)));
    case ADDITEMS: return load_additems();
    case FROZENSET: return load_frozenset();
    case GLOBAL: return load_global();
    case STACK_GLOBAL: return load_stack_global();
    case EXT1: return load_extension(1);
    case EXT2: return load_extension(2);
    case EXT4: return load_extension(4);
    case REDUCE: return load_reduce();
    case BUILD: return load_build();
    case INST: return load_inst();
    case OBJ: return load_obj();
    case NEWOBJ: return load_newobj();
    case NEWOBJ_EX: return load_newobj_ex();
    case GET: return load_get();
    case BINGET: return load_binget(1);
    case LONG_BINGET: return load_binget(4);
    case PUT: return load_put();
    case BINPUT: return load_binput(1);
    case LONG_BINPUT: return load_binput(4);
    case MEMOIZE: return load_memoize();
    case PROTO: return load_proto();
    case FRAME: return load_frame();
    case PERSID:
    case BINPERSID: return load_persid();
    case NEXT_BUFFER: return load_next_buffer();
    case READONLY_BUFFER: return load_readonly_buffer();
    }
    invalid_opcode(static_cast<uint8_t>(op));
}

nb::object Reader::load() {
    for (;;) {
        if (p_ == end_) {
            PyErr_SetString(PyExc_EOFError, "Ran out of input");
            throw nb::python_error();
        }
        const Opcode op = static_cast<Opcode>(*p_++);
        if (op == Opcode::STOP)
            return load_stop();
        execute(op);
    }
}

// ---- stack and marks

nb::object Reader::load_stop() {
    nb::object value = pop();
    limits_.check_value(value);
    return value;
}

void Reader::load_mark() {
    marks_.push_back(size());
    fence_ = size();
}

void Reader::load_pop() {
    if (!marks_.empty() && marks_.back() == size()) {
        marks_.pop_back();
        fence_ = marks_.empty() ? 0 : marks_.back();
    } else if (size() <= fence_) {
        underflow();
    } else {
        stack_.pop_back();
    }
}

void Reader::load_pop_mark() { truncate(marker()); }

void Reader::load_dup() {
    limits_.note_repeated(top());
    nb::object dup = nb::borrow(top());
    push(std::move(dup));
}

// ---- numbers

void Reader::load_float() {
    std::string_view raw = read_line();
    std::string text = number_text(raw, "float");
    char *end = nullptr;
    double x = PyOS_string_to_double(text.c_str(), &end, PyExc_OverflowError);
    if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
        end = nullptr;
    }
    if (!end || *end != '\0')
        refuse("could not convert string to float: " + quote(raw));
    push(checked(PyFloat_FromDouble(x)));
}

void Reader::load_binfloat() {
    const char *s = reinterpret_cast<const char *>(take(8));
    double x = PyFloat_Unpack8(s, 0);
    if (x == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    push(checked(PyFloat_FromDouble(x)));
}

void Reader::load_int() {
    std::string_view text = read_line();
    if (text == "00")
        push(nb::borrow(Py_False));
    else if (text == "01")
        push(nb::borrow(Py_True));
    else
        push(parse_long(text, 0));
}

// 4 bytes are signed, 1 and 2 unsigned.
void Reader::load_binint(int nbytes) {
    if (nbytes == 4)
        push(checked(PyLong_FromLongLong(read_le_signed32())));
    else
        push(checked(PyLong_FromLong(static_cast<long>(read_le(nbytes)))));
}

void Reader::load_long() {
    std::string_view text = read_line();
    if (!text.empty() && text.back() == 'L')
        text.remove_suffix(1);
    push(parse_long(text, 0));
}

// LONG1 and LONG4: a byte count, then the two's complement little-endian bytes.
void Reader::load_counted_long(int nbytes) {
    int64_t n = nbytes == 1 ? static_cast<int64_t>(read_le(1)) : read_le_signed32();
    if (n < 0)
        refuse("LONG pickle has negative byte count");
    const uint8_t *s = take(static_cast<uint64_t>(n));
    push(n == 0 ? checked(PyLong_FromLong(0))
                : checked(PyLong_FromNativeBytes(s, static_cast<size_t>(n),
                                                 Py_ASNATIVEBYTES_LITTLE_ENDIAN)));
}

// ---- texts and bytes

void Reader::load_string() {
    std::string_view text = read_line(0);
    if (text.size() < 2 || text.front() != text.back() ||
        (text.front() != '\'' && text.front() != '"'))
        refuse("the STRING opcode argument must be quoted");
    nb::object raw = checked(PyBytes_DecodeEscape(
        text.data() + 1, static_cast<Py_ssize_t>(text.size() - 2), nullptr, 0, nullptr));
    push(decode_string(
        {PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr()))}));
}

void Reader::load_binstring() {
    int64_t n = read_le_signed32();
    if (n < 0)
        refuse("BINSTRING pickle has negative byte count");
    push(decode_string({reinterpret_cast<const char *>(take(n)), static_cast<size_t>(n)}));
}

void Reader::load_short_binstring() {
    uint64_t n = read_le(1);
    push(decode_string({reinterpret_cast<const char *>(take(n)), n}));
}

void Reader::load_unicode() {
    std::string_view text = read_line(0);
    push(checked(PyUnicode_DecodeRawUnicodeEscape(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                  nullptr)));
}

void Reader::load_binunicode(int nbytes) {
    uint64_t n = read_le(nbytes);
    const char *s = reinterpret_cast<const char *>(take(n));
    push(checked(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "surrogatepass")));
}

void Reader::load_binbytes(int nbytes) {
    uint64_t n = read_le(nbytes);
    push(copy_out(take(n), n, false));
}

void Reader::load_bytearray8() {
    uint64_t n = read_le(8);
    push(copy_out(take(n), n, true));
}

// A Python 2 text string: bytes decoded as ASCII, as the interpreter's
// reader does with its default encoding.
nb::object Reader::decode_string(std::string_view raw) {
    return checked(PyUnicode_DecodeASCII(raw.data(), static_cast<Py_ssize_t>(raw.size()), nullptr));
}

// ---- containers

void Reader::load_tuple() { push(pop_tuple(marker())); }

void Reader::load_counted_tuple(Py_ssize_t n) { push(pop_tuple(size() - n)); }

void Reader::load_list() { push(pop_list(marker())); }

void Reader::do_append(Py_ssize_t x) {
    if (!items_from(x))
        return;
    Py_ssize_t len = size();
    nb::handle list = stack_[x - 1];
    if (!PyList_CheckExact(list.ptr()))
        refuse("APPEND to a '" + tp_name(list) + "' object is not admitted");
    for (Py_ssize_t i = x; i < len; ++i)
        if (PyList_Append(list.ptr(), stack_[i].ptr()) < 0)
            throw nb::python_error();
    truncate(x);
}

void Reader::load_dict() {
    Py_ssize_t start = marker();
    if ((size() - start) % 2 != 0)
        refuse("odd number of items for DICT");
    for (Py_ssize_t i = start; i < size(); i += 2)
        limits_.charge_hash(stack_[i]);
    nb::object dict = checked(PyDict_New());
    for (Py_ssize_t i = start; i < size(); i += 2)
        if (PyDict_SetItem(dict.ptr(), stack_[i].ptr(), stack_[i + 1].ptr()) < 0)
            throw nb::python_error();
    truncate(start);
    push(std::move(dict));
}

void Reader::do_setitems(Py_ssize_t x) {
    if (!items_from(x))
        return;
    Py_ssize_t len = size();
    if ((len - x) % 2 != 0)
        refuse("odd number of items for SETITEMS");
    nb::handle dict = stack_[x - 1];
    if (!PyDict_CheckExact(dict.ptr()))
        refuse("SETITEM on a '" + tp_name(dict) + "' object is not admitted");
    for (Py_ssize_t i = x; i < len; i += 2)
        limits_.charge_hash(stack_[i]);
    for (Py_ssize_t i = x; i < len; i += 2)
        if (PyDict_SetItem(dict.ptr(), stack_[i].ptr(), stack_[i + 1].ptr()) < 0)
            throw nb::python_error();
    truncate(x);
}

void Reader::load_additems() {
    Py_ssize_t mark = marker();
    Py_ssize_t len = size();
    if (mark == len)
        return;
    if (len < mark || mark <= fence_)
        underflow();
    nb::handle set = stack_[mark - 1];
    if (!PySet_CheckExact(set.ptr()))
        refuse("ADDITEMS to a '" + tp_name(set) + "' object is not admitted");
    for (Py_ssize_t i = mark; i < len; ++i)
        limits_.charge_hash(stack_[i]);
    for (Py_ssize_t i = mark; i < len; ++i)
        if (PySet_Add(set.ptr(), stack_[i].ptr()) < 0)
            throw nb::python_error();
    truncate(mark);
}

void Reader::load_frozenset() {
    nb::object items = pop_list(marker());
    limits_.spend_hashing(limits_.items_cost(items));
    nb::object frozen = checked(PyFrozenSet_New(items.ptr()));
    limits_.note_nesting(frozen, limits_.nesting_of_items(items));
    push(std::move(frozen));
}

// ---- names and construction

void Reader::load_global() {
    nb::object m = utf8_text(read_line());
    nb::object n = utf8_text(read_line());
    push(resolve_global(m, n, proto_));
}

void Reader::load_stack_global() {
    nb::object name = pop();
    nb::object module = pop();
    if (!PyUnicode_CheckExact(module.ptr()) || !PyUnicode_CheckExact(name.ptr()))
        refuse("STACK_GLOBAL requires str");
    push(resolve_global(module, name, proto_));
}

void Reader::load_extension(int nbytes) {
    int64_t code = nbytes == 4 ? read_le_signed32() : static_cast<int64_t>(read_le(nbytes));
    if (code <= 0)
        rt::raise(PyExc_ValueError, "EXT specifies code <= 0");
    nb::object registry = rt::import("copyreg").attr("_inverted_registry");
    nb::object pair = registry.attr("get")(code);
    if (pair.is_none())
        rt::raise(PyExc_ValueError, "unregistered extension code " + std::to_string(code));
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
        rt::raise(PyExc_ValueError,
                  "_inverted_registry[" + std::to_string(code) + "] isn't a 2-tuple of strings");
    push(resolve_global(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1), proto_));
}

void Reader::load_reduce() {
    nb::object args = pop();
    nb::object callable = pop();
    push(call(callable, args));
}

void Reader::load_build() {
    if (size() - 2 < fence_)
        underflow();
    nb::object state = pop();
    nb::handle inst = stack_.back();
    auto it = pending_.find(inst.ptr());
    if (it == pending_.end())
        refuse("setting the state of a '" + tp_name(inst) + "' object is not admitted");
    Pending pending = std::move(it->second);
    pending_.erase(it);
    nb::object rebuilt = pending.kind == Admitted::Dtype ? dtype_from_state(limits_, inst, state)
                                                         : array_from_state(limits_, state);
    for (uint64_t slot : pending.memo_slots)
        if (memo_.get(slot).ptr() == pending.obj.ptr())
            memo_.put(slot, rebuilt);
    stack_.back() = std::move(rebuilt);
}

void Reader::load_inst() {
    Py_ssize_t start = marker();
    nb::object m = utf8_text(read_line());
    nb::object n = utf8_text(read_line());
    nb::object cls = resolve_global(m, n, proto_);
    nb::object args = pop_tuple(start);
    push(instantiate(cls, args));
}

void Reader::load_obj() {
    Py_ssize_t start = marker();
    if (size() - start < 1)
        underflow();
    nb::object args = pop_tuple(start + 1);
    nb::object cls = pop();
    push(instantiate(cls, args));
}

void Reader::load_newobj() {
    nb::object args = pop();
    if (!PyTuple_Check(args.ptr()))
        refuse("NEWOBJ expected an arg tuple.");
    nb::object cls = pop();
    if (!PyType_Check(cls.ptr()))
        refuse("NEWOBJ class argument isn't a type object");
    push(new_object(cls, args, nb::handle()));
}

void Reader::load_newobj_ex() {
    nb::object kwargs = pop();
    nb::object args = pop();
    nb::object cls = pop();
    if (!PyType_Check(cls.ptr()))
        refuse("NEWOBJ_EX class argument must be a type, not " + tp_name(cls));
    if (!PyTuple_Check(args.ptr()))
        refuse("NEWOBJ_EX args argument must be a tuple, not " + tp_name(args));
    if (!PyDict_Check(kwargs.ptr()))
        refuse("NEWOBJ_EX kwargs argument must be a dict, not " + tp_name(kwargs));
    push(new_object(cls, args, kwargs));
}

// ---- the memo

void Reader::load_get() { push(memo_get(parse_index(read_line(), "GET"))); }

void Reader::load_binget(int nbytes) { push(memo_get(read_le(nbytes))); }

void Reader::load_put() { memo_put(parse_index(read_line(), "PUT"), top()); }

void Reader::load_binput(int nbytes) { memo_put(read_le(nbytes), top()); }

void Reader::load_memoize() { memo_put(memo_.count(), top()); }

void Reader::memo_put(uint64_t idx, nb::handle obj) {
    memo_.put(idx, obj);
    if (!pending_.empty()) {
        auto it = pending_.find(obj.ptr());
        if (it != pending_.end())
            it->second.memo_slots.push_back(idx);
    }
}

nb::object Reader::memo_get(uint64_t idx) {
    nb::handle obj = memo_.get(idx);
    if (!obj.is_valid())
        refuse("Memo value not found at index " + std::to_string(idx));
    limits_.note_repeated(obj);
    return nb::borrow(obj);
}

// ---- framing, buffers and what the reader does not take

void Reader::load_proto() {
    int version = static_cast<int>(read_le(1));
    if (version > kHighestProtocol)
        rt::raise(PyExc_ValueError, "unsupported pickle protocol: " + std::to_string(version));
    proto_ = version;
}

void Reader::load_frame() {
    uint64_t frame = read_le(8);
    if (frame > static_cast<uint64_t>(end_ - p_))
        truncated();
}

void Reader::load_readonly_buffer() {
    nb::handle buf = top();
    nb::object view = checked(PyMemoryView_FromObject(buf.ptr()));
    if (!PyMemoryView_GET_BUFFER(view.ptr())->readonly) {
        PyMemoryView_GET_BUFFER(view.ptr())->readonly = 1;
        stack_.back() = std::move(view);
    }
}

void Reader::load_persid() {
    refuse(
        "A load persistent id instruction was encountered, but no persistent_load "
        "function was specified.");
}

void Reader::load_next_buffer() {
    refuse("pickle stream refers to out-of-band data but no *buffers* argument was given");
}

void Reader::invalid_opcode(uint8_t byte) {
    char text[64];
    if (0x20 <= byte && byte <= 0x7e && byte != '\'' && byte != '\\')
        std::snprintf(text, sizeof text, "invalid load key, '%c'.", byte);
    else
        std::snprintf(text, sizeof text, "invalid load key, '\\x%02x'.", byte);
    refuse(text);
}

// ---- admitted construction --------------------------------------------------

void Reader::mark_pending(nb::handle obj, Admitted kind) {
    pending_[obj.ptr()] = Pending{kind, nb::borrow(obj), {}};
}

nb::object Reader::call(nb::handle callable, nb::handle args) {
    if (!PyTuple_Check(args.ptr()))
        refuse("REDUCE expected an argument tuple, not " + tp_name(args));
    switch (admitted_kind(callable)) {
    case Admitted::Complex: return checked(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
    case Admitted::Set:
        limits_.charge_hash_items(args);
        return checked(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
    case Admitted::FrozenSet: {
        limits_.charge_hash_items(args);
        nb::object frozen = checked(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
        limits_.note_nesting(frozen, limits_.nesting_of_items(frozen));
        return frozen;
    }
    case Admitted::ByteArray: return call_bytearray(args);
    case Admitted::Dtype: {
        nb::object dtype = call_dtype(limits_, args);
        mark_pending(dtype, Admitted::Dtype);
        return dtype;
    }
    case Admitted::Reconstruct: {
        nb::object array = call_reconstruct(limits_, args);
        mark_pending(array, Admitted::NdArray);
        return array;
    }
    case Admitted::Scalar: return call_scalar(limits_, args);
    case Admitted::FromBuffer: return call_frombuffer(limits_, args);
    case Admitted::NdArray:
        refuse("numpy.ndarray is rebuilt only through numpy's own reconstruction functions");
    case Admitted::Other: break;
    }
    refuse("'" + tp_name(callable) + "' object is not an admitted callable");
}

nb::object Reader::new_object(nb::handle cls, nb::handle args, nb::handle kwargs) {
    switch (admitted_kind(cls)) {
    case Admitted::Complex:
    case Admitted::Set:
    case Admitted::ByteArray:  // its __new__ ignores the arguments
        break;
    case Admitted::FrozenSet: {
        limits_.charge_hash_items(args);
        nb::object frozen = checked(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_new(
            reinterpret_cast<PyTypeObject *>(cls.ptr()), args.ptr(), kwargs.ptr()));
        limits_.note_nesting(frozen, limits_.nesting_of_items(frozen));
        return frozen;
    }
    default:
        refuse("creating '" + rt::text(cls.attr("__qualname__")) + "' objects is not admitted");
    }
    return checked(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_new(
        reinterpret_cast<PyTypeObject *>(cls.ptr()), args.ptr(), kwargs.ptr()));
}

nb::object Reader::instantiate(nb::handle cls, nb::handle args) {
    // As the interpreter's reader: a class given no arguments is created with
    // its __new__ alone (none of the admitted classes has __getinitargs__).
    if (PyTuple_GET_SIZE(args.ptr()) == 0 && PyType_Check(cls.ptr()))
        return new_object(cls, args, nb::handle());
    return call(cls, args);
}

// bytearray(n) allocates n bytes from a number; bytearray(text, encoding)
// runs a codec chosen by the stream, and some codecs (punycode) take time
// quadratic in the text. The pickle format itself only ever writes
// bytearray(bytes) or bytearray(text, 'latin-1').
nb::object Reader::call_bytearray(nb::handle args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n >= 1) {
        PyObject *first = PyTuple_GET_ITEM(args.ptr(), 0);
        if (PyUnicode_Check(first)) {
            bool plain = n >= 2 && n <= 3;
            if (plain) {
                nb::handle encoding = PyTuple_GET_ITEM(args.ptr(), 1);
                plain = rt::is_text(encoding, "latin-1") || rt::is_text(encoding, "latin1") ||
                        rt::is_text(encoding, "iso-8859-1") || rt::is_text(encoding, "ascii") ||
                        rt::is_text(encoding, "utf-8") || rt::is_text(encoding, "utf8");
            }
            if (plain && n == 3)
                plain = rt::is_text(PyTuple_GET_ITEM(args.ptr(), 2), "strict");
            if (!plain)
                refuse(
                    "bytearray from text is admitted only with the latin-1, ascii or utf-8 "
                    "encodings");
        } else if (PyIndex_Check(first)) {
            // As bytearray reads it: a size whenever it has an integer value,
            // even when it has a buffer too (NumPy integers, 0-d arrays).
            Py_ssize_t count = PyNumber_AsSsize_t(first, PyExc_OverflowError);
            if (count == -1 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError))
                    throw nb::python_error();
                PyErr_Clear();  // no integer after all: read as a buffer or iterable
            } else if (count > 0) {
                limits_.charge(count, "a byte array");
            }
        }
    }
    return checked(
        PyObject_Call(reinterpret_cast<PyObject *>(&PyByteArray_Type), args.ptr(), nullptr));
}

}  // namespace
}  // namespace object_stream

nb::object restricted_loads(const char *data, Py_ssize_t size) {
    using namespace object_stream;
    Reader reader(data, size);
    try {
        return reader.load();
    } catch (nb::python_error &e) {
        // The stream's own faults (values its rebuilding functions reject,
        // text that does not decode) are reported as a malformed stream.
        if (e.matches(unpickling_error()) || e.matches(PyExc_EOFError) ||
            e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception))
            throw;
        rt::raise_in_handling(unpickling_error().ptr(), rt::error_text(e), e);
    }
}

}  // namespace tessmir::serialization
