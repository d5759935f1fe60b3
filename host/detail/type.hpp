// Run-time descriptions of host (C++) types, by kind.
//
// A Type is built once per C++ type by TypeOf<T>() (detail/describe.hpp) and lives
// for the whole process; callers hold `const Type&` or `const Type*` and
// compare types by address. Types are immutable, so they may be read from any
// thread.
//
// Printable names are the C++ spelling of the type, fully qualified, with
// integers by their fixed-width names: "bool", "std::int8_t" ...
// "std::uint64_t", "sqlbridge::host::Int" (the platform word), "float",
// "double", "std::complex<double>", "std::string", "std::vector<std::byte>",
// "sqlbridge::host::Variadic<double>", "std::array<std::int32_t, 3>", "T*",
// "std::shared_ptr<T>", "std::unique_ptr<T>", "std::map<K, V>",
// "sqlbridge::host::Chan<T>", "sqlbridge::host::Any", "sqlbridge::base::error",
// "void*"; callables by their function type ("double(bool)",
// "std::tuple<double, sqlbridge::base::error>(std::string)", "void()"); and
// the compiler's name for records, enumerations and interface classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlbridge/base/error.hpp>

namespace sqlbridge::host {

class Value;
class Type;
template <class T, std::size_t N>
class SmallVector;

// The argument and result lists of a dynamic call. A handful of values stay
// inline, so a call with a few arguments allocates nothing for the list.
using ValueList = SmallVector<Value, 8>;

enum class Kind : std::uint8_t {
  Invalid,  // void; no value of it exists
  Bool,
  // The integer kinds are contiguous, signed then unsigned (IsSignedInt).
  Int,  // the platform word (64 bits here), host::Int
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // host::Uint
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,  // host::Uintptr
  Float32,
  Float64,
  Complex64,
  Complex128,
  String,         // text: std::string
  Slice,          // sequence: std::vector<T>, or host::Variadic<T> as a variadic parameter
  Array,          // fixed-size array: std::array<T, N>
  Interface,      // host::Any (no operations), base::error, an abstract class
  Pointer,        // T*, std::shared_ptr<T>, std::unique_ptr<T>
  Struct,         // record: any other class type
  Func,           // callable
  Chan,           // host::Chan<T>
  Map,            // table: std::map, std::unordered_map
  UnsafePointer,  // raw address: void*
};

// A method entered in a type's method table.
struct Method {
  // Calls the method on `recv` (a value of the type that owns the table) with
  // `args` (the method's own arguments, receiver excluded) and appends its
  // results to `out`. Exceptions thrown by the method pass through.
  using Call = base::Status (*)(const Value& recv, std::span<Value> args, ValueList& out);

  std::string_view name;
  // The method's callable type. For a pointer type its parameter 0 is the
  // receiver, followed by the method's own parameters; for an interface the
  // method's own parameters only. Built on first use (a receiver type cannot
  // be described while its own description is being built).
  const Type& (*type)() = nullptr;
  Call call = nullptr;
};

// A description of one host type. Made only by TypeOf<T>().
class Type {
 public:
  // Everything a description holds; filled by the compile-time capture.
  struct Init {
    Kind kind = Kind::Invalid;
    std::string name;
    const Type* elem = nullptr;    // Slice, Array, Pointer, Chan, Map (value type)
    const Type* key = nullptr;     // Map
    std::size_t len = 0;           // Array
    std::vector<const Type*> in;   // Func parameters
    std::vector<const Type*> out;  // Func results
    bool variadic = false;         // Func: the last parameter gathers the extra arguments
    int numMethod = 0;             // Interface: operation count
    bool isError = false;          // satisfies the error contract
    bool dropMayThrow = false;     // see DropMayThrow
    // For an error-contract type other than base::error: the error a value of
    // this type stands for (the none error for a null one).
    base::error (*toError)(const Value&) = nullptr;
    std::span<const Method> methods;
    // For a byte sequence other than std::vector<std::uint8_t> (which a Value
    // holds directly): the bytes of a value of this type, and a value of this
    // type holding a copy of some bytes.
    std::span<const std::uint8_t> (*bytesOf)(const Value&) = nullptr;
    Value (*fromBytes)(std::span<const std::uint8_t>) = nullptr;
  };

  explicit Type(Init init) : d_(std::move(init)) {}
  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;

  Kind kind() const noexcept { return d_.kind; }
  // The printable name (see the notation at the top of this file).
  const std::string& name() const noexcept { return d_.name; }

  // Callable types: parameters and results. For a variadic callable the last
  // parameter is a sequence of the extra arguments' type.
  int NumIn() const noexcept { return static_cast<int>(d_.in.size()); }
  const Type& In(int i) const { return *d_.in.at(static_cast<std::size_t>(i)); }
  int NumOut() const noexcept { return static_cast<int>(d_.out.size()); }
  const Type& Out(int i) const { return *d_.out.at(static_cast<std::size_t>(i)); }
  bool IsVariadic() const noexcept { return d_.variadic; }

  // Element type of a sequence, array, pointer or channel, value type of a
  // table; null for other kinds.
  const Type* Elem() const noexcept { return d_.elem; }
  const Type* Key() const noexcept { return d_.key; }
  std::size_t Len() const noexcept { return d_.len; }

  // Operation count of an interface; 0 for the any-value.
  int NumMethod() const noexcept { return d_.numMethod; }

  // Whether the type satisfies the error contract: base::error, a type
  // convertible to it, a class derived from base::ErrorObject, or a shared
  // pointer to one.
  bool IsError() const noexcept { return d_.isError; }
  base::error (*toError() const noexcept)(const Value&) { return d_.toError; }

  // Whether dropping the last copy of a value of this type may run a
  // destructor that throws (noexcept(false)): a record held by value, or the
  // object behind a std::shared_ptr or std::unique_ptr (interface handles
  // included). A raw pointer owns nothing, so it never does. Such a throw
  // cannot be caught (it happens inside a noexcept release), so the bridge
  // refuses these types where it would own and drop them.
  bool DropMayThrow() const noexcept { return d_.dropMayThrow; }

  // True for a sequence whose element kind is Uint8 (a byte sequence):
  // std::vector<std::uint8_t>, std::vector<std::byte>, host::Variadic<std::uint8_t>, ...
  bool IsBytes() const noexcept { return d_.kind == Kind::Slice && d_.elem && d_.elem->kind() == Kind::Uint8; }
  // See Init::bytesOf and Init::fromBytes; null for std::vector<std::uint8_t>
  // and for types that are no byte sequence.
  std::span<const std::uint8_t> (*bytesOf() const noexcept)(const Value&) { return d_.bytesOf; }
  Value (*fromBytes() const noexcept)(std::span<const std::uint8_t>) { return d_.fromBytes; }

  // The method `name` of this type's method table, or null when it has none.
  // Only a state type's Step and Done are entered (found at compile time).
  const Method* MethodByName(std::string_view name) const noexcept {
    for (const Method& m : d_.methods) {
      // Equal literals are usually one object, which spares the compare.
      if (m.name.size() == name.size() && (m.name.data() == name.data() || m.name == name)) return &m;
    }
    return nullptr;
  }
  std::span<const Method> Methods() const noexcept { return d_.methods; }

  // Whether Value::Convert can turn a value of this type into one of `to`:
  // the same type; any integer or float kind to any integer or float kind;
  // complex to complex; a boolean to an enumeration over bool and back; text
  // to a byte sequence and back; a byte sequence to another one.
  bool ConvertibleTo(const Type& to) const noexcept;

 private:
  Init d_;
};

// True for the signed integer kinds (Int, Int8 ... Int64).
constexpr bool IsSignedInt(Kind k) noexcept { return k >= Kind::Int && k <= Kind::Int64; }
// True for the unsigned integer kinds (Uint, Uint8 ... Uint64, Uintptr).
constexpr bool IsUnsignedInt(Kind k) noexcept { return k >= Kind::Uint && k <= Kind::Uintptr; }
// Width in bits of an integer or float kind; 0 for other kinds.
int BitWidth(Kind k) noexcept;

// The description of T, built once (declared here, defined in describe.hpp).
template <class T>
const Type& TypeOf();

}  // namespace sqlbridge::host
