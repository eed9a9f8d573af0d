// SPDX-License-Identifier: MIT
#include "engine/base/bencode.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "engine/base/number_text.hpp"

namespace engine::base {
namespace {

// The bytes of a container and of an empty leaf: they only make the element count as valid.
constexpr char kZeros[4] = {0, 0, 0, 0};

// Comparing the range directly gives the same answer in any locale and for bytes of 0x80 and
// above, which `std::isdigit` does not accept as a negative char.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsCloser(char c) { return c == 'e' || c == 'E'; }
bool IsDictionaryOpener(char c) { return c == 'd' || c == 'D'; }
bool IsListOpener(char c) { return c == 'l' || c == 'L'; }
// The run that a leaf header and an integer suffix skip: 0x01 up to "9". It takes in blanks,
// signs and stray punctuation; a NUL or a letter ends it.
bool IsSkipped(char c) {
  // The colon is 0x3A, one past "9", so a run always stops in front of it.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x01 && u <= 0x39;
}

// Both `BencodeParse` and `ParseChildren` choose the class here, so a root and a nested element
// obey the same lead-byte rule. An "i" gives null, which keeps a bare integer from starting an
// element.
std::unique_ptr<QElement> NewElementFor(char lead) {
  if (IsDictionaryOpener(lead)) return std::make_unique<QDictionaryElement>();
  if (IsListOpener(lead)) return std::make_unique<QListElement>();
  if (IsDigit(lead)) return std::make_unique<QIntegerElement>();
  return nullptr;
}

// Decimal digits of a value, with one for the "-" of a negative value.
std::int64_t DecimalLength(std::int64_t value) {
  // Negating in unsigned arithmetic also covers the smallest 64-bit value, whose magnitude does
  // not fit in the signed type.
  std::uint64_t magnitude = value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  // The first digit is counted up front, so 0 gives 1. For -12 the count starts at 2 and one
  // division makes it 3.
  std::int64_t digits = value < 0 ? 2 : 1;
  while (magnitude >= 10) {
    magnitude /= 10;
    ++digits;
  }
  return digits;
}

// The canonical encoding's length: "<length>:<bytes>" and, when the leaf carries an integer,
// "i<value>e".
std::int64_t LeafLength(std::int64_t byte_length, std::int64_t value, bool carries) {
  // For "foo" carrying 5 this is 1 + 1 + 3 = 5, and the suffix adds 1 + 2, which gives the 8 bytes
  // of "3:fooi5e".
  std::int64_t n = DecimalLength(byte_length) + 1 + byte_length;
  if (carries) n += DecimalLength(value) + 2;
  return n;
}

bool SameBytes(const QElement& child, const void* bytes, std::int64_t length) {
  // The type test must stay: a valid container reports two zero bytes and would otherwise match a
  // two-byte key of zeros.
  return child.GetType() == kBencodeLeaf && child.GetBytesLength() == length &&
         (length == 0 || std::memcmp(child.GetBytes(), bytes, static_cast<std::size_t>(length)) == 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// QElement: fields, accessors and the leaf's bodies of the container operations.

QElement::~QElement() {
  // `Unlink` reads the child's type, bytes and encoded length, which are still alive while this
  // body runs. Code that has already taken the child out of the array clears `parent_` first, so
  // this step is skipped.
  if (parent_ != nullptr) parent_->Unlink(this);
}

// A container's child array is not touched here, so containers call `DeleteOwnedChildren` before
// this.
void QElement::ClearFields() {
  has_int_ = false;
  code_page_ = 0;
  source_ = nullptr;
  bytes_ = nullptr;
  owned_.reset();
  byte_length_ = 0;
  parsed_type_ = kBencodeInvalid;
  value_ = 0;
  encoded_length_ = 0;
}

QElement* QElement::NextChild(const QElement*) { return nullptr; }
QElement* QElement::PrevChild(const QElement*) { return nullptr; }
QElement* QElement::FindValue(const char*, std::int64_t) { return nullptr; }
QElement* QElement::FindChild(const void*, std::int64_t) { return nullptr; }
QElement* QElement::GetChild(std::int64_t) const { return nullptr; }
// The reference is not moved from, so the caller's pointer still owns the element after the
// refusal.
QElement* QElement::AddChild(std::unique_ptr<QElement>&&) { return nullptr; }
QElement* QElement::AddChild(QElement*) { return nullptr; }
QElement* QElement::AddLeaf(const void*, std::int64_t, std::int64_t, bool) { return nullptr; }
QElement* QElement::InsertChild(std::int64_t, std::unique_ptr<QElement>&&) { return nullptr; }
QElement* QElement::InsertChild(std::int64_t, QElement*) { return nullptr; }
QElement* QElement::InsertLeaf(std::int64_t, const void*, std::int64_t, std::int64_t, bool) { return nullptr; }
bool QElement::DeleteChildAt(std::int64_t) { return false; }
bool QElement::DeleteChild(QElement*) { return false; }
std::unique_ptr<QElement> QElement::DetachChildAt(std::int64_t) { return nullptr; }
std::unique_ptr<QElement> QElement::DetachChild(QElement*) { return nullptr; }
bool QElement::DeleteAll() { return false; }
std::int64_t QElement::GetCount() const { return 0; }

QStr QElement::JoinText(const char*) const { return HasBytes() ? QStr::InitBytes(bytes_, byte_length_) : QStr(); }

// The page is only stored and takes effect at the next `GetText`. Parsing or resetting the element
// puts it back to 0, so it has to be set after the parse.
std::int64_t QElement::SetCodePage(std::int32_t code_page) {
  code_page_ = code_page;
  return 0;
}

void QElement::Reset() { ClearFields(); }

// An empty string is still valid, because `CopyBytes` points `bytes_` at the static zeros rather
// than leaving it null.
bool QElement::HasBytes() const { return parsed_type_ != kBencodeInvalid && bytes_ != nullptr && byte_length_ >= 0; }
const char* QElement::GetBytes() const { return HasBytes() ? bytes_ : ""; }
std::int64_t QElement::GetBytesLength() const { return HasBytes() ? byte_length_ : -1; }
std::int64_t QElement::GetInteger() const { return HasBytes() ? value_ : 0; }
// The flag is what tells "3:fooi0e" from "3:foo", since both hold the value 0.
bool QElement::HasInteger() const { return HasBytes() && (has_int_ || value_ != 0); }
std::int64_t QElement::GetEncodedLength() const { return HasBytes() ? encoded_length_ : 0; }
const char* QElement::GetSource() const { return HasBytes() ? source_ : nullptr; }

QStr QElement::GetText() const {
  // The length is tested before the first byte is read. A container also ends here, since its
  // placeholder bytes begin with 0.
  if (!HasBytes() || byte_length_ == 0 || bytes_[0] == '\0') return QStr();
  if (code_page_ != 0) return QStr::FromCodePage(bytes_, byte_length_, code_page_);
  return QStr::InitBytes(bytes_, byte_length_);
}

QElement* QElement::NextSibling() const { return parent_ != nullptr ? parent_->NextChild(this) : nullptr; }

bool QElement::ParseSource(const char* bytes, std::int64_t length) { return ParseSourceAt(bytes, length, 1); }

bool QElement::ParseSourceAt(const char* bytes, std::int64_t length, int depth) {
  // Null bytes with a negative length become an empty input, which the parsers reject with
  // `kBencodeNotThisKind`.
  if (length < 0) length = bytes != nullptr ? static_cast<std::int64_t>(std::strlen(bytes)) : 0;
  // The parse clears all fields first, so the encoded length and the source can only be recorded
  // after it returns.
  const std::int64_t result = ParseAtDepth(bytes, length, depth);
  // After a failure this holds 0 or a negative result code, but `GetEncodedLength` reports 0
  // because the element is invalid.
  encoded_length_ = result;
  if (result < 1) parsed_type_ = kBencodeInvalid;
  source_ = bytes;
  return encoded_length_ > 0 && parsed_type_ != kBencodeInvalid;
}

// ---------------------------------------------------------------------------------------------
// QIntegerElement: the leaf.

std::int64_t QIntegerElement::ParseAtDepth(const char* bytes, std::int64_t length, int) { return Parse(bytes, length); }

//   <digits> [bytes 0x01-0x39]* ":" <string> [ ("i"|"I") [bytes 0x01-0x39]* "e" ]
std::int64_t QIntegerElement::Parse(const char* bytes, std::int64_t length) {
  // Clearing first means that every early return below leaves the element invalid.
  ClearFields();
  if (bytes == nullptr || length <= 0 || bytes[0] == '\0' || !IsDigit(bytes[0])) return kBencodeNotThisKind;

  // The string length, in 64 bits: a value that does not fit cannot lie inside any input.
  std::int64_t string_length = 0;
  for (std::int64_t i = 0; i < length && IsDigit(bytes[i]); ++i) {
    const int digit = bytes[i] - '0';
    // The test runs before the multiplication, so nothing overflows. After 922337203685477580 a
    // digit 7 still fits and gives the largest value, while an 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (string_length > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return kBencodeBadLength;
    string_length = string_length * 10 + digit;
  }

  // The scan starts again right after the first digit, as digits belong to the skipped run too. In
  // "3 9:foo" the length is 3, because its digits ended at the blank, and the 9 is passed over.
  std::int64_t colon = 1;
  while (colon < length && IsSkipped(bytes[colon])) ++colon;
  if (colon >= length || bytes[colon] != ':') return kBencodeMalformed;
  const std::int64_t header = colon + 1;
  // length - header >= 0, so the difference cannot overflow.
  const std::int64_t remainder = (length - header) - string_length;
  // For "5:abc" the header takes 2 of the 5 bytes, so the remainder is 3 - 5 = -2 and the string
  // would run past the input.
  if (remainder < 0) return kBencodeBadLength;

  std::int64_t consumed = header + string_length;
  bool has_int = false;
  std::int64_t value = 0;
  // A remainder above 0 proves that `consumed` is a valid index, so this test has to come before
  // the byte is read.
  if (remainder > 0 && (bytes[consumed] == 'i' || bytes[consumed] == 'I')) {
    // In "3:fooi5e" the "i" is at 5, the digits start at 6, the closer is at 7, and 8 bytes are
    // consumed.
    const std::int64_t digits = consumed + 1;
    std::int64_t end = digits;
    while (end < length && IsSkipped(bytes[end])) ++end;
    // Only a lower-case "e" closes an integer.
    if (end >= length || bytes[end] != 'e') return kBencodeMalformed;
    value = ParseInt64(std::string_view(bytes + digits, static_cast<std::size_t>(end - digits)));
    // Set whatever number was read, so that an explicit 0 is kept and written back.
    has_int = true;
    consumed = end + 1;
  }

  // The element is filled only once the whole text has been accepted, so a bad suffix cannot leave
  // a half-valid leaf. The encoded length is left to `ParseSourceAt`.
  CopyBytes(bytes + header, string_length);
  value_ = value;
  has_int_ = has_int;
  parsed_type_ = kBencodeLeaf;
  return consumed;
}

void QIntegerElement::CopyBytes(const char* bytes, std::int64_t length) {
  if (length == 0) {
    owned_.reset();
    // A non-null pointer is what makes `HasBytes` true for an empty string.
    bytes_ = kZeros;
  } else {
    // The block can start uninitialised because the copy and the closing NUL fill every byte of
    // it.
    owned_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(length) + 1);
    std::memcpy(owned_.get(), bytes, static_cast<std::size_t>(length));
    owned_[static_cast<std::size_t>(length)] = '\0';
    bytes_ = owned_.get();
  }
  byte_length_ = length;
}

void QIntegerElement::Assign(const void* bytes, std::int64_t length, std::int64_t value, bool has_int) {
  ClearFields();
  CopyBytes(static_cast<const char*>(bytes), length);
  value_ = value;
  has_int_ = has_int;
  parsed_type_ = kBencodeLeaf;
  // A leaf built here has no source text, so its canonical length stands in. The condition is the
  // one `HasInteger` uses, which keeps this length equal to what `Write` puts out.
  encoded_length_ = LeafLength(length, value, has_int || value != 0);
}

// ---------------------------------------------------------------------------------------------
// QMultiElement: the containers.

QMultiElement::~QMultiElement() { DeleteOwnedChildren(); }

void QMultiElement::DeleteOwnedChildren() {
  // The array is emptied before anything is deleted, so no deletion runs while this container
  // still lists the child.
  std::vector<QElement*> children;
  children.swap(children_);
  cursor_ = 0;
  for (QElement* child : children) {
    if (child->parent_ != this) continue;
    child->parent_ = nullptr;  // so that its destructor does not come back to this array
    delete child;
  }
}

std::int64_t QMultiElement::Parse(const char* bytes, std::int64_t length) { return ParseAtDepth(bytes, length, 1); }

//   ("d"|"D"|"l"|"L") <child>* ("e"|"E")     <child> = leaf | dictionary | list
std::int64_t QMultiElement::ParseAtDepth(const char* bytes, std::int64_t length, int depth) {
  // A second parse of the same object drops the old tree first, and that tree is gone even if the
  // new input is refused.
  DeleteOwnedChildren();
  ClearFields();
  if (bytes == nullptr || length < 2 || bytes[0] == '\0') return kBencodeNotThisKind;
  // Deeper input fails before anything below it is looked at, so the recursion stays bounded.
  if (depth > kBencodeDepthLimit) return kBencodeMalformed;

  // Input without an opener is read as a bare run of children that needs no closer.
  // `NewElementFor` picks a container only for an opener, so this case arises only when a
  // container's own parse is called directly.
  const bool bracketed = IsDictionaryOpener(bytes[0]) || IsListOpener(bytes[0]);
  const char* body = bracketed ? bytes + 1 : bytes;
  // A bracketed container keeps the last byte of its input for the closer.
  const std::int64_t room = bracketed ? length - 2 : length;
  // For "d3:fooi5ee" the length is 10 and the room 8. The child takes 8 bytes, `body[8]` is the
  // closing "e", and the result is 8 + 2 = 10.
  std::int64_t consumed = 0;
  // An empty container has to bypass `ParseChildren`, because a count of 0 from there is treated
  // as a failure below.
  if (!bracketed || !IsCloser(body[0])) {
    consumed = ParseChildren(body, room, depth);
    if (consumed < 1) {
      DeleteOwnedChildren();
      return kBencodeMalformed;
    }
  }
  // consumed <= room, so the closer's place lies inside the input.
  if (bracketed && !IsCloser(body[consumed])) {
    DeleteOwnedChildren();
    return kBencodeMalformed;
  }
  bytes_ = kZeros;
  byte_length_ = 2;
  parsed_type_ = TypeCode();
  // Only the brackets that were there count, so that source plus encoded length stays inside
  // the input.
  return consumed + (bracketed ? 2 : 0);
}

std::int64_t QMultiElement::ParseChildren(const char* bytes, std::int64_t length, int depth) {
  std::int64_t pos = 0;
  // The end of the room or a NUL ends the run without an error here. For a bracketed container the
  // closer check in `ParseAtDepth` then decides.
  while (pos < length && bytes[pos] != '\0' && !IsCloser(bytes[pos])) {
    std::unique_ptr<QElement> child = NewElementFor(bytes[pos]);
    // A bare integer (or any other byte) cannot begin an element.
    if (child == nullptr) return kBencodeNotThisKind;
    // The child is given all the remaining room and finds its own end. If it fails, the children
    // already stored are deleted by `ParseAtDepth`.
    if (!child->ParseSourceAt(bytes + pos, length - pos, depth + 1)) return kBencodeMalformed;
    // The `unique_ptr` keeps ownership until the array has stored the pointer, so a failed
    // allocation does not leak the child.
    children_.push_back(child.get());
    child->parent_ = this;
    // A successful parse has an encoded length above 0, so the loop always moves forward.
    pos += child.release()->encoded_length_;
  }
  return pos;
}

// The cursor is only a hint. Inserting or removing children does not adjust it; a stale one fails
// the bounds or pointer test and costs a full search instead of giving a wrong index.
std::int64_t QMultiElement::IndexOf(const QElement* child) const {
  const std::size_t n = children_.size();
  // A walk asks for the child it was given last, or the one after it.
  for (std::size_t i = cursor_; i < n && i <= cursor_ + 1; ++i) {
    if (children_[i] == child) return static_cast<std::int64_t>(i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (children_[i] == child) return static_cast<std::int64_t>(i);
  }
  return -1;
}

QElement* QMultiElement::NextChild(const QElement* child) {
  if (!HasBytes() || child == nullptr) return nullptr;
  const std::int64_t i = IndexOf(child);
  if (i < 0 || i + 1 >= static_cast<std::int64_t>(children_.size())) return nullptr;
  cursor_ = static_cast<std::size_t>(i + 1);
  return children_[cursor_];
}

QElement* QMultiElement::PrevChild(const QElement* child) {
  if (!HasBytes() || child == nullptr) return nullptr;
  const std::int64_t i = IndexOf(child);
  // This covers both a pointer that is not a child (-1) and the first child (0).
  if (i < 1) return nullptr;
  cursor_ = static_cast<std::size_t>(i - 1);
  return children_[cursor_];
}

QElement* QMultiElement::FindValue(const char* key, std::int64_t length) {
  if (parsed_type_ == kBencodeInvalid || key == nullptr) return nullptr;
  // A length of 0 is measured too, unlike in `FindChild`, where 0 stands for the empty string.
  if (length <= 0) length = static_cast<std::int64_t>(std::strlen(key));
  const std::size_t n = children_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const QElement* child = children_[i];
    // An invalid child is passed over alone; it is not taken for a key, so the element after it is
    // looked at next.
    if (!child->HasBytes()) continue;
    if (SameBytes(*child, key, length)) {
      if (child->HasInteger()) return children_[i];
      if (i + 1 >= n) return nullptr;
      QElement* value = children_[i + 1];
      // A leaf carrying an integer is an entry of its own. In "d1:a1:bi5ee" the "b" is therefore
      // not the value of "a", and the result is null.
      return value->HasInteger() ? nullptr : value;
    }
    // A key without an integer is followed by its value; a key carrying one is a whole entry.
    if (!child->HasInteger()) ++i;
  }
  return nullptr;
}

QElement* QMultiElement::FindChild(const void* bytes, std::int64_t length) {
  if (bytes == nullptr) return nullptr;
  if (length < 0) length = static_cast<std::int64_t>(std::strlen(static_cast<const char*>(bytes)));
  for (std::size_t i = 0; i < children_.size(); ++i) {
    if (children_[i]->HasBytes() && SameBytes(*children_[i], bytes, length)) {
      cursor_ = i;  // the caller usually steps on to its value with NextSibling
      return children_[i];
    }
  }
  return nullptr;
}

QElement* QMultiElement::GetChild(std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(children_.size())) return nullptr;
  return children_[static_cast<std::size_t>(index)];
}

// Walking up from this container finds any element that holds it; attaching such an element would
// close a loop of parents.
bool QMultiElement::IsSelfOrAncestor(const QElement* element) const {
  for (const QElement* p = this; p != nullptr; p = p->parent_) {
    if (p == element) return true;
  }
  return false;
}

// The callers have checked that the element is valid and has no parent. The insertion is the step
// that can fail, and it comes before any field changes.
void QMultiElement::Attach(std::int64_t index, QElement* element) {
  const auto count = static_cast<std::int64_t>(children_.size());
  if (index < 0) index = 0;
  // This clamp also serves a move within one container. Appending the first of three children asks
  // for index 3, but unlinking has left two, so it lands at 2, the new end.
  if (index > count) index = count;
  children_.insert(children_.begin() + index, element);
  element->parent_ = this;
  encoded_length_ += element->encoded_length_;
  source_ = nullptr;  // the source text no longer describes this container
}

// After this nobody in the tree owns the child, so the caller must delete it, hand it out or
// attach it elsewhere.
bool QMultiElement::Unlink(QElement* child) {
  if (child == nullptr || child->parent_ != this) return false;
  const std::int64_t i = IndexOf(child);
  if (i < 0) return false;
  children_.erase(children_.begin() + i);
  child->parent_ = nullptr;
  // The subtraction happens only when something is left over, so the container's length stays
  // above 0, which `InsertChild` demands of an element.
  if (child->HasBytes() && child->encoded_length_ < encoded_length_) encoded_length_ -= child->encoded_length_;
  source_ = nullptr;
  return true;
}

QElement* QMultiElement::AddChild(std::unique_ptr<QElement>&& element) {
  return InsertChild(static_cast<std::int64_t>(children_.size()), std::move(element));
}

QElement* QMultiElement::AddChild(QElement* element) {
  return InsertChild(static_cast<std::int64_t>(children_.size()), element);
}

QElement* QMultiElement::InsertChild(std::int64_t index, std::unique_ptr<QElement>&& element) {
  // The encoded length is set by `ParseSource` or `Assign`, not by `Parse`, so an element filled
  // through `Parse` alone is refused here.
  if (element == nullptr || !element->HasBytes() || element->encoded_length_ <= 0) return nullptr;
  // An element with a parent belongs to that container, not to this pointer; a cycle would own itself.
  if (element->parent_ != nullptr || IsSelfOrAncestor(element.get())) return nullptr;
  Attach(index, element.get());
  // Released only after the array holds the pointer; if the insertion throws, the caller still
  // owns the element.
  return element.release();
}

QElement* QMultiElement::InsertChild(std::int64_t index, QElement* element) {
  if (element == nullptr || !element->HasBytes() || element->encoded_length_ <= 0) return nullptr;
  // Without a parent the element's owner is outside any tree: it is handed over as a unique_ptr.
  if (element->parent_ == nullptr || IsSelfOrAncestor(element)) return nullptr;
  children_.reserve(children_.size() + 1);  // nothing can fail once the element is detached
  // Unlinking comes first, so in a move within one container the index counts positions without
  // the moved element.
  element->parent_->Unlink(element);
  Attach(index, element);
  return element;
}

QElement* QMultiElement::AddLeaf(const void* bytes, std::int64_t length, std::int64_t value, bool has_int) {
  return InsertLeaf(static_cast<std::int64_t>(children_.size()), bytes, length, value, has_int);
}

QElement* QMultiElement::InsertLeaf(std::int64_t index, const void* bytes, std::int64_t length, std::int64_t value,
                                    bool has_int) {
  if (bytes == nullptr) return nullptr;
  if (length < 0) length = static_cast<std::int64_t>(std::strlen(static_cast<const char*>(bytes)));
  // "0:" followed by an integer would read back as a different entry layout.
  if (length == 0 && (has_int || value != 0)) return nullptr;
  auto leaf = std::make_unique<QIntegerElement>();
  leaf->Assign(bytes, length, value, has_int);
  Attach(index, leaf.get());
  return leaf.release();
}

// An index out of range becomes a null child, which `Unlink` refuses, so the result is false.
bool QMultiElement::DeleteChildAt(std::int64_t index) { return DeleteChild(GetChild(index)); }

bool QMultiElement::DeleteChild(QElement* child) {
  // `Unlink` has cleared the parent, so the destructor does not try to detach the child a second
  // time.
  if (!Unlink(child)) return false;
  delete child;
  return true;
}

std::unique_ptr<QElement> QMultiElement::DetachChildAt(std::int64_t index) { return DetachChild(GetChild(index)); }

std::unique_ptr<QElement> QMultiElement::DetachChild(QElement* child) {
  if (!Unlink(child)) return nullptr;
  // The element now has no parent, which is the state the `unique_ptr` form of `InsertChild`
  // requires.
  return std::unique_ptr<QElement>(child);
}

// Unlike `Reset`, this leaves a valid container. Emptying "d3:fooi5ee" takes 8 from its length of
// 10 and leaves the 2 of "de".
bool QMultiElement::DeleteAll() {
  std::vector<QElement*> children;
  children.swap(children_);
  cursor_ = 0;
  // A container that was already empty keeps its source, since its text still describes it.
  if (!children.empty()) source_ = nullptr;
  for (QElement* child : children) {
    if (child->parent_ != this) continue;
    if (child->HasBytes() && child->encoded_length_ < encoded_length_) encoded_length_ -= child->encoded_length_;
    child->parent_ = nullptr;
    delete child;
  }
  return true;
}

std::int64_t QMultiElement::GetCount() const { return HasBytes() ? static_cast<std::int64_t>(children_.size()) : 0; }

QStr QMultiElement::JoinText(const char* separator) const {
  QStr text;
  if (!HasBytes()) return text;
  for (const QElement* child : children_) {
    QStr part = child->GetText();
    // Only empty texts at the front vanish without a separator. The texts "", "a", "", "b" joined
    // by "," give "a,,b". A nested container counts as an empty text, as `GetText` does not
    // descend.
    if (text.IsEmpty()) {
      text = std::move(part);
    } else {
      if (separator != nullptr) text.AppendText(separator);
      text.AppendStr(part);
    }
  }
  return text;
}

std::int64_t QMultiElement::SetCodePage(std::int32_t code_page) {
  if (!HasBytes()) return 0;
  // The container does not keep the page itself, so leaves added afterwards start at 0.
  for (QElement* child : children_) child->SetCodePage(code_page);
  return static_cast<std::int64_t>(children_.size());
}

void QMultiElement::Reset() {
  DeleteOwnedChildren();
  ClearFields();
}

// ---------------------------------------------------------------------------------------------
// Parse, measure and write.

std::unique_ptr<QElement> BencodeParse(const void* bytes, std::int64_t length) {
  const auto* text = static_cast<const char*>(bytes);
  if (text == nullptr || length == 0) return nullptr;
  if (length < 0) length = static_cast<std::int64_t>(std::strlen(text));
  // The length is tested again because a C text may turn out empty, and the next line reads its
  // first byte.
  if (length == 0) return nullptr;
  std::unique_ptr<QElement> root = NewElementFor(text[0]);
  if (root == nullptr || !root->ParseSource(text, length)) return nullptr;
  return root;
}

namespace {

// The tree is measured afresh instead of using the stored lengths, which follow the source
// spelling: "03:foo" spans 6 bytes but is written as the 5 bytes "3:foo".
std::int64_t Measure(const QElement& element) {
  if (!element.HasBytes()) return 0;
  const std::int32_t type = element.GetType();
  if (type == kBencodeLeaf) return LeafLength(element.GetBytesLength(), element.GetInteger(), element.HasInteger());
  std::int64_t total = type == kBencodeSequence ? 0 : 2;
  const std::int64_t count = element.GetCount();
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t child = Measure(*element.GetChild(i));
    // Even the shortest element takes 2 bytes, so 0 can only mean an invalid one, and it makes the
    // whole tree measure 0.
    if (child <= 0) return 0;
    total += child;
  }
  return total;
}

void AppendDecimal(QByteBuffer& buffer, std::int64_t value) {
  // The longest value, the smallest 64-bit integer, takes 20 characters, so the conversion cannot
  // run out of room.
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  buffer.Append(text, end - text);
}

void AppendByte(QByteBuffer& buffer, char byte) { buffer.Append(&byte, 1); }

bool Write(const QElement& element, QByteBuffer& buffer) {
  if (!element.HasBytes()) return false;
  const std::int32_t type = element.GetType();
  if (type == kBencodeLeaf) {
    AppendDecimal(buffer, element.GetBytesLength());
    AppendByte(buffer, ':');
    buffer.Append(element.GetBytes(), element.GetBytesLength());
    if (element.HasInteger()) {
      AppendByte(buffer, 'i');
      AppendDecimal(buffer, element.GetInteger());
      AppendByte(buffer, 'e');
    }
    return true;
  }
  if (type == kBencodeDictionary) AppendByte(buffer, 'd');
  if (type == kBencodeList) AppendByte(buffer, 'l');
  const std::int64_t count = element.GetCount();
  for (std::int64_t i = 0; i < count; ++i) {
    // An invalid child stops the writing at once, with the openers and earlier children already
    // appended.
    if (!Write(*element.GetChild(i), buffer)) return false;
  }
  if (type != kBencodeSequence) AppendByte(buffer, 'e');
  return true;
}

}  // namespace

bool BencodeWrite(const QElement* element, QByteBuffer& buffer) {
  return element != nullptr && Write(*element, buffer);
}

std::int64_t BencodeReserve(const QElement* element, QByteBuffer& buffer) {
  if (element == nullptr) return 0;
  const std::int64_t measure = Measure(*element);
  // With a capacity of 2000, a length of 900 and a measure of 100, only 900 bytes would be spare,
  // so the buffer is grown to 2024. A measure of 0 leaves it alone.
  if (measure > 0 && buffer.Capacity() - buffer.Length() - measure < 1024) {
    buffer.Reserve(buffer.Length() + measure + 1024, true);
  }
  return measure;
}

bool WriteElementToBuffer(const QElement* element, QByteBuffer& buffer) {
  if (element == nullptr) return false;
  // The measure can be ignored, because an invalid element makes the write itself return false.
  BencodeReserve(element, buffer);
  return BencodeWrite(element, buffer);
}

// Parsing a literal yields a valid container with an encoded length of 2, the base to which
// `Attach` adds. Its source is the literal, which lives as long as the program.
std::unique_ptr<QElement> NewEmptyDictionary() { return BencodeParse("de", 2); }
std::unique_ptr<QElement> NewEmptyList() { return BencodeParse("le", 2); }

bool IsBencodedDictionary(const QByteBuffer& buffer) {
  // The length test guards the read of the first byte and also turns away an empty "de". Nothing
  // after the first byte is examined, so true does not mean that the content parses.
  return buffer.Length() > 2 && IsDictionaryOpener(buffer.Data()[0]);
}

bool IsDictionaryLeadByte(char byte) { return IsDictionaryOpener(byte); }

}  // namespace engine::base
