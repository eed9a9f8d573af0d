// SPDX-License-Identifier: MIT
#pragma once
// Bencoded values in the engine's dialect: an element tree read by `BencodeParse` and written by
// `BencodeWrite`. Torrents, tracker replies, side-info and resume files, KRPC messages and the node
// cache all pass through it.
//
// The dialect differs from standard bencode in one point: an integer never stands alone. It rides
// on the byte string right before it, in the same element (a `QIntegerElement`, which despite its
// name is the string leaf):
//
//   3:fooi5e      one leaf "foo" carrying 5
//   d3:fooi5ee    a dictionary with ONE child: the key leaf "foo" carrying 5
//   d1:a1:be      a dictionary with two children: the key "a", then its value "b"
//   li1ee  i5e    rejected: an integer that does not follow a string cannot begin an element
//
// A dictionary's children are therefore a flat sequence: a key leaf, then its value, except that
// a key leaf carrying an integer is a whole entry. `FindValue` walks that sequence; a number is
// read with `GetInteger` from the key leaf it returns. The writer always produces standard
// bencode (a leaf carrying an integer is written as a string followed by an integer), in lower
// case and without leading zeros.
//
// Ownership: `BencodeParse`, `NewEmptyDictionary` and `NewEmptyList` return a root that the
// caller owns. Every other element is owned by the container it sits in (its parent); the raw
// pointers that the walking and finding operations return stay valid while the element stays in
// its tree. Deleting an element first detaches it from its parent; deleting a container deletes
// its children. `DetachChild` hands an element back to the caller as a new root.
//
// Bytes: a leaf keeps a private copy of its bytes with one NUL after them. Binary values (hashes,
// "pieces", compact peers, peer ids) are read with `GetBytes` and `GetBytesLength`, which keep
// every byte, a first byte of 0 included; `GetText` is for texts and gives an empty text for a
// first byte of 0. `GetSource` points into the parsed buffer and is valid only while that buffer
// lives; `GetSource` plus `GetEncodedLength` is the element's exact raw text (the info-hash of a
// torrent is taken over it).
//
// Limits: every scan is bounded by the given length (the input need not end in NUL); lengths are
// 64-bit; nesting deeper than `kBencodeDepthLimit` containers fails the parse like any malformed
// element.
//
// Threading: none inside. A tree belongs to one thread at a time; even `NextChild` and
// `PrevChild` move a container's cursor, so two readers of one container must not run at once.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/byte_buffer.hpp"
#include "engine/base/q_str.hpp"

namespace engine::base {

// The deepest nesting of containers that the parser accepts (the root is level 1).
inline constexpr int kBencodeDepthLimit = 64;

// Parsed types (`QElement::GetType`) and type codes (`QElement::TypeCode`).
enum : std::int32_t {
  kBencodeInvalid = 0,
  kBencodeSequence = 1,  // a container's own code; never a parsed type
  kBencodeLeaf = 2,
  kBencodeDictionary = 3,
  kBencodeList = 4,
};

// Results of `QElement::Parse` that are not a count of bytes consumed.
enum : std::int64_t {
  kBencodeNotThisKind = 0,  // empty input, or a first byte that cannot begin this kind of element
  kBencodeMalformed = -1,   // no colon, an integer not closed by "e", a bad child, a missing closer, too deep
  kBencodeBadLength = -3,   // a string length that is negative, too large, or runs past the given length
};

class QMultiElement;

// The base of every element. Its bodies are the leaf's behaviour: the operations that only
// containers implement give null, false or 0 on a leaf.
class QElement {
 public:
  QElement(const QElement&) = delete;
  QElement& operator=(const QElement&) = delete;
  // Detaches the element from its parent and frees it (a container with its children).
  virtual ~QElement();

  // Parses one element of this class from the first `length` bytes at `bytes`, never reading past
  // them; the bytes after the element are not looked at. The element is cleared first (a child
  // keeps its place in its container). Returns the count of bytes consumed, or one of the results
  // above.
  [[nodiscard]] virtual std::int64_t Parse(const char* bytes, std::int64_t length) = 0;
  // The class's constant: 2 for a leaf, 3 for a dictionary, 4 for a list.
  virtual std::int32_t TypeCode() const = 0;

  // The child after (before) `child`; null at the end, when `child` is not a child of this
  // container, or when the container is invalid. A forward walk costs O(1) per step.
  virtual QElement* NextChild(const QElement* child);
  virtual QElement* PrevChild(const QElement* child);
  // The value of a dictionary key: the key leaf itself when it carries an integer, else the
  // child after it (null when that child carries an integer, or the key is the last child).
  // `length` <= 0 means the C-text length of `key`. Null when there is no such key.
  virtual QElement* FindValue(const char* key, std::int64_t length);
  // The first valid leaf child, key or value, whose bytes equal the given bytes; `length` < 0
  // means their C-text length.
  virtual QElement* FindChild(const void* bytes, std::int64_t length);
  // The child at a 0-based index; null outside the range.
  virtual QElement* GetChild(std::int64_t index) const;

  // Appends a root or a detached element; the container takes it over. Returns the element, or
  // null (ownership stays with the caller) for a null or invalid element, one that has a parent,
  // or one that is this container or holds it.
  virtual QElement* AddChild(std::unique_ptr<QElement>&& element);
  // Moves an element that a container owns (this one or another) to the end of this one. Null,
  // with nothing moved, for a null or invalid element, one without a parent (its owner is not a
  // container), or one that is this container or holds it.
  virtual QElement* AddChild(QElement* element);
  // Appends a new leaf with a copy of `length` bytes (< 0: their C-text length) carrying `value`;
  // it carries an integer when `has_int` is set or `value` is not 0. Null for null bytes or an
  // empty string that would carry an integer.
  virtual QElement* AddLeaf(const void* bytes, std::int64_t length, std::int64_t value, bool has_int);
  // As `AddChild` and `AddLeaf`, at an index (clamped to 0..GetCount()).
  virtual QElement* InsertChild(std::int64_t index, std::unique_ptr<QElement>&& element);
  virtual QElement* InsertChild(std::int64_t index, QElement* element);
  virtual QElement* InsertLeaf(std::int64_t index, const void* bytes, std::int64_t length, std::int64_t value,
                               bool has_int);
  // Removes a child and deletes it; false when it is not a child of this container.
  virtual bool DeleteChildAt(std::int64_t index);
  virtual bool DeleteChild(QElement* child);
  // Removes a child and hands it to the caller as a root; null when it is not a child of this
  // container.
  [[nodiscard]] virtual std::unique_ptr<QElement> DetachChildAt(std::int64_t index);
  [[nodiscard]] virtual std::unique_ptr<QElement> DetachChild(QElement* child);
  // Deletes every child; false on a leaf.
  virtual bool DeleteAll();
  // The number of children of a valid container, else 0.
  virtual std::int64_t GetCount() const;
  // A leaf: its own bytes, unconverted. A container: its children's `GetText` joined by
  // `separator`, leading empty texts dropped. Empty when invalid.
  virtual QStr JoinText(const char* separator) const;
  // Sets the code page of the leaf's bytes (0: the program's own); a container sets it on every
  // leaf below it and returns its child count (0 when invalid).
  virtual std::int64_t SetCodePage(std::int32_t code_page);
  // Clears the element back to invalid (a container deletes its children). A child stays in its
  // container, which still owns it.
  virtual void Reset();

  // Valid: parsed or built, and not reset since.
  bool HasBytes() const;
  // The bytes (with a NUL after them), or "" when invalid.
  const char* GetBytes() const;
  // The byte length, or -1 when invalid.
  std::int64_t GetBytesLength() const;
  // The integer of a valid element, else 0.
  std::int64_t GetInteger() const;
  // Valid, and the integer was given explicitly or is not 0.
  bool HasInteger() const;
  // The parsed type: 0 invalid, 2 leaf, 3 dictionary, 4 list.
  std::int32_t GetType() const { return parsed_type_; }
  // A parsed element's exact span in the source; a built leaf's canonical length. 0 when invalid.
  std::int64_t GetEncodedLength() const;
  // Where a parsed element began in the parsed buffer; null when invalid, built, or a container
  // whose children were changed since (its source text no longer describes it).
  const char* GetSource() const;
  // The bytes as a text, converted from the element's code page when it is not 0 (empty when the
  // conversion fails); empty when invalid, for a first byte of 0, and for a container.
  QStr GetText() const;
  // The parent's `NextChild` of this element; null without a parent.
  QElement* NextSibling() const;

  // Parses this element from the start of `bytes` (`length` < 0: their C-text length) and records
  // its source and encoded length. True when the element is valid afterwards.
  [[nodiscard]] bool ParseSource(const char* bytes, std::int64_t length);

 protected:
  QElement() = default;

  // `Parse` at a nesting level (the root is level 1).
  virtual std::int64_t ParseAtDepth(const char* bytes, std::int64_t length, int depth) = 0;
  bool ParseSourceAt(const char* bytes, std::int64_t length, int depth);
  // Clears every field except the parent.
  void ClearFields();

  bool has_int_ = false;
  std::int32_t code_page_ = 0;
  const char* source_ = nullptr;
  const char* bytes_ = nullptr;  // owned_ for a leaf with bytes, else a static block of zeros
  std::unique_ptr<char[]> owned_;
  std::int64_t byte_length_ = 0;
  std::int32_t parsed_type_ = kBencodeInvalid;
  std::int64_t value_ = 0;
  std::int64_t encoded_length_ = 0;
  QMultiElement* parent_ = nullptr;

  friend class QMultiElement;
};

// The leaf: a byte string that may carry an integer.
class QIntegerElement final : public QElement {
 public:
  QIntegerElement() = default;

  [[nodiscard]] std::int64_t Parse(const char* bytes, std::int64_t length) override;
  std::int32_t TypeCode() const override { return kBencodeLeaf; }

 protected:
  std::int64_t ParseAtDepth(const char* bytes, std::int64_t length, int depth) override;

 private:
  // Makes this a valid built leaf (see `QElement::AddLeaf`); the caller has checked the arguments.
  void Assign(const void* bytes, std::int64_t length, std::int64_t value, bool has_int);
  void CopyBytes(const char* bytes, std::int64_t length);

  friend class QMultiElement;
};

// The base of the two containers. It owns every child whose parent it is.
class QMultiElement : public QElement {
 public:
  ~QMultiElement() override;

  [[nodiscard]] std::int64_t Parse(const char* bytes, std::int64_t length) override;
  std::int32_t TypeCode() const override { return kBencodeSequence; }
  QElement* NextChild(const QElement* child) override;
  QElement* PrevChild(const QElement* child) override;
  QElement* FindValue(const char* key, std::int64_t length) override;
  QElement* FindChild(const void* bytes, std::int64_t length) override;
  QElement* GetChild(std::int64_t index) const override;
  QElement* AddChild(std::unique_ptr<QElement>&& element) override;
  QElement* AddChild(QElement* element) override;
  QElement* AddLeaf(const void* bytes, std::int64_t length, std::int64_t value, bool has_int) override;
  QElement* InsertChild(std::int64_t index, std::unique_ptr<QElement>&& element) override;
  QElement* InsertChild(std::int64_t index, QElement* element) override;
  QElement* InsertLeaf(std::int64_t index, const void* bytes, std::int64_t length, std::int64_t value,
                       bool has_int) override;
  bool DeleteChildAt(std::int64_t index) override;
  bool DeleteChild(QElement* child) override;
  [[nodiscard]] std::unique_ptr<QElement> DetachChildAt(std::int64_t index) override;
  [[nodiscard]] std::unique_ptr<QElement> DetachChild(QElement* child) override;
  bool DeleteAll() override;
  std::int64_t GetCount() const override;
  QStr JoinText(const char* separator) const override;
  std::int64_t SetCodePage(std::int32_t code_page) override;
  void Reset() override;

 protected:
  QMultiElement() = default;
  std::int64_t ParseAtDepth(const char* bytes, std::int64_t length, int depth) override;

 private:
  std::int64_t ParseChildren(const char* bytes, std::int64_t length, int depth);
  std::int64_t IndexOf(const QElement* child) const;
  bool IsSelfOrAncestor(const QElement* element) const;
  void Attach(std::int64_t index, QElement* element);
  // Removes a child from the array and clears its parent; false when it is not a child.
  bool Unlink(QElement* child);
  void DeleteOwnedChildren();

  std::vector<QElement*> children_;  // document order; owned when their parent is this
  std::size_t cursor_ = 0;           // index of the child that the last walk step returned

  friend class QElement;
};

// A dictionary, written between "d" and "e".
class QDictionaryElement final : public QMultiElement {
 public:
  QDictionaryElement() = default;
  std::int32_t TypeCode() const override { return kBencodeDictionary; }
};

// A list, written between "l" and "e".
class QListElement final : public QMultiElement {
 public:
  QListElement() = default;
  std::int32_t TypeCode() const override { return kBencodeList; }
};

// Parses the element at the start of `bytes` (`length` < 0: their C-text length; otherwise never
// read past). The first byte chooses the class: "d"/"D" a dictionary, "l"/"L" a list, a digit a
// leaf. Bytes after the element are ignored. Null for empty or malformed input.
[[nodiscard]] std::unique_ptr<QElement> BencodeParse(const void* bytes, std::int64_t length);

// Appends the element's encoding to the buffer. False for a null or invalid element or one with
// an invalid element below it; the partial output then stays in the buffer (discard it).
[[nodiscard]] bool BencodeWrite(const QElement* element, QByteBuffer& buffer);

// The exact length that `BencodeWrite` will append (0 when the tree holds an invalid element).
// Grows the buffer first, keeping its content, so that the write has 1024 bytes to spare.
std::int64_t BencodeReserve(const QElement* element, QByteBuffer& buffer);

// `BencodeReserve`, then `BencodeWrite`; false for a null element or a failed write.
[[nodiscard]] bool WriteElementToBuffer(const QElement* element, QByteBuffer& buffer);

// A new, valid, empty dictionary ("de") or list ("le"): the start of every tree that is built.
std::unique_ptr<QElement> NewEmptyDictionary();
std::unique_ptr<QElement> NewEmptyList();

// True when the buffer holds more than 2 bytes and begins with "d" or "D".
bool IsBencodedDictionary(const QByteBuffer& buffer);
// True for "d" or "D".
bool IsDictionaryLeadByte(char byte);

}  // namespace engine::base
