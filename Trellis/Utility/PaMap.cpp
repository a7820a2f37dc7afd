/*
 * Implements a path-addressed string store. PaMap holds one flat QMap from slash-joined paths to
 * values, guarded by a mutex; PaKey builds those paths; PaMapRef pairs a store pointer with a path
 * and performs every read, write, copy and enumeration. A node's descendants are exactly the keys
 * that begin with its path plus "/". So each subtree operation seeks to that prefix with
 * lowerBound and walks forward while keys still start with it. Each PaMapRef member holds the
 * store lock for its own duration, and two-store copies lock the other store first through
 * PairLocker.
 */
#include "PaMap.h"

#include <QSet>

// Made ahead of the ordinary static objects of other files (and destroyed after them), so that
// those may take references on the global store during their own construction and destruction.
#if defined(__GNUC__)
#define KORVEL_EARLY_INIT __attribute__((init_priority(200)))
#else
#define KORVEL_EARLY_INIT
#endif
PaMap globalPaMap KORVEL_EARLY_INIT(QStringLiteral("标准MAP表"));
// Defined after globalPaMap, so within this file the store is built first; the reference captures
// the addresses of its map and mutex with an empty path, which is the root.
PaMapRef globalPaMapRef KORVEL_EARLY_INIT(&globalPaMap);

namespace
{

// Holds the other store's lock (first) and this store's (second); one lock when they are the same.
class PairLocker
{
  public:
    // second is null when both pointers name the same mutex, so one thread never locks a
    // non-recursive std::mutex twice; the destructor unlocks in reverse order.
    PairLocker(std::mutex* other, std::mutex* own)
        : first(other), second(own == other ? nullptr : own)
    {
        first->lock();
        if (second)
            second->lock();
    }
    ~PairLocker()
    {
        if (second)
            second->unlock();
        first->unlock();
    }
    PairLocker(const PairLocker&) = delete;
    PairLocker& operator=(const PairLocker&) = delete;

  private:
    std::mutex* first;
    std::mutex* second;
};

// Walks the entries strictly below a node prefix, in key order. The root prefix is empty; the
// root's own value sits under the empty key and is not below it.
template <typename Fn> void forEachBelow(const PaMapRef::Map& map, const QString& prefix, Fn fn)
{
    // Keys that start with a prefix form one contiguous run in sorted order, so the walk begins at
    // lowerBound and stops at the first key outside the run. For prefix "a/b/", the key "a/b"
    // sorts before the run, and "a/bc" sorts after it because '/' is below 'c'.
    auto it = map.lowerBound(prefix);
    // Every key starts with the empty root prefix, including the empty key that holds the root's
    // own value; being the smallest key, it can only come first, so one step skips it.
    if (prefix.isEmpty() && it != map.cend() && it.key().isEmpty())
        ++it;
    for (; it != map.cend() && it.key().startsWith(prefix); ++it)
        fn(it.key(), it.value());
}

QString nodeKeyOf(const QString& prefix)
{
    // Drops the trailing slash of a node prefix ("a/b/" gives "a/b"); the root prefix stays empty,
    // which is the key of the root's own value.
    return prefix.isEmpty() ? prefix : prefix.left(prefix.size() - 1);
}

QString firstElement(const QString& relative)
{
    const int slash = relative.indexOf(QLatin1Char('/'));
    // "x/y/z" gives "x"; a relative key with no slash is its own first element.
    return slash < 0 ? relative : relative.left(slash);
}

} // namespace

// ---------------------------------------------------------------------------------------- PaMap

PaMap::PaMap(const QString& name) : m_name(name) {}

PaMap::PaMap(const PaMap& other, const QString& name) : m_name(name)
{
    // The source may be shared between threads; hold its lock while its map is copied.
    std::lock_guard<std::mutex> locker(other.m_mutex);
    m_entries = other.m_entries;
}

PaMap& PaMap::operator=(const PaMap& other)
{
    // Self-assignment returns early and skips the copy.
    if (this == &other)
        return *this;
    // One lock at a time, so that two stores assigned to each other cannot deadlock.
    QMap<QString, QString> copy;
    {
        std::lock_guard<std::mutex> locker(other.m_mutex);
        copy = other.m_entries;
    }
    std::lock_guard<std::mutex> locker(m_mutex);
    // The lock_guard is destroyed before copy, so the old entries swapped into copy are freed
    // after the lock is released.
    m_entries.swap(copy);
    return *this;
}

// ---------------------------------------------------------------------------------------- PaKey

PaKey::PaKey(const QString& path)
{
    // An empty argument leaves m_path as the default null string.
    if (!path.isEmpty())
        m_path = path;
}

PaKey::~PaKey() = default;

void PaKey::append(const QString& key)
{
    // No separator goes in front of the first element: the root plus "a" gives "a", and "a" plus
    // "b" gives "a/b".
    if (!m_path.isEmpty())
        m_path += QLatin1Char('/');
    m_path += key;
}

void PaKey::append(uint index)
{
    // The index becomes a decimal element, for example "dev" plus 3 gives "dev/3".
    append(QString::number(index));
}

// ------------------------------------------------------------------------------------- PaMapRef

PaMapRef::PaMapRef(PaMap* paMap)
    : m_store(paMap), m_entries(&paMap->m_entries), m_mutex(&paMap->m_mutex)
{
}

// Copies the path and all three pointers, so the copy addresses the same store.
PaMapRef::PaMapRef(const PaMapRef& other)
    : PaKey(other), m_store(other.m_store), m_entries(other.m_entries), m_mutex(other.m_mutex)
{
}

PaMapRef::~PaMapRef() = default;

PaMapRef PaMapRef::operator[](const QString& key)
{
    // Both non-const overloads forward to the const ones; navigation never touches the store.
    return static_cast<const PaMapRef&>(*this)[key];
}

PaMapRef PaMapRef::operator[](uint index)
{
    return static_cast<const PaMapRef&>(*this)[index];
}

PaMapRef PaMapRef::operator[](const QString& key) const
{
    PaMapRef child(*this);
    // An empty key returns a copy of this same path, not "path/".
    if (!key.isEmpty())
        child.append(key);
    return child;
}

PaMapRef PaMapRef::operator[](uint index) const
{
    PaMapRef child(*this);
    child.append(index);
    return child;
}

QString PaMapRef::prePath(const QString& key) const
{
    // Builds a node prefix that always ends in "/" unless it is the root: path "a" with key "b" or
    // "b/" gives "a/b/", an empty key gives "a/", and the root with an empty key gives "".
    QString prefix;
    if (!m_path.isEmpty())
        prefix = m_path + QLatin1Char('/');
    if (key.isEmpty())
        return prefix;
    prefix += key;
    if (!key.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    return prefix;
}

QString PaMapRef::fullPath(const QString& key) const
{
    // Builds an entry key with no trailing slash: "a" and "b" give "a/b", the root and "b" give
    // "b", and an empty key gives this reference's own path.
    if (key.isEmpty())
        return m_path;
    if (m_path.isEmpty())
        return key;
    return m_path + QLatin1Char('/') + key;
}

bool PaMapRef::lookup(const char* who, const QString& path, QString& out) const
{
    bool found;
    {
        std::lock_guard<std::mutex> locker(*m_mutex);
        auto it = m_entries->constFind(path);
        found = it != m_entries->cend();
        if (found)
            out = it.value();
    }
    // A miss is logged after the lock is released and leaves out untouched.
    if (!found)
        qDebug() << who << ": " << path << "is no find.";
    return found;
}

QString PaMapRef::value() const
{
    QString text;
    // A missing entry yields an empty string.
    lookup("PaMapRef::value", m_path, text);
    return text;
}

PaMapRef::operator QString() const
{
    return value();
}

int PaMapRef::toInt() const
{
    QString text;
    // A missing entry gives 0, and so does text that QString::toInt cannot parse.
    if (!lookup("PaMapRef::toInt", m_path, text))
        return 0;
    return text.toInt();
}

unsigned int PaMapRef::toUInt() const
{
    QString text;
    if (!lookup("PaMapRef::toUInt", m_path, text))
        return 0;
    return text.toUInt();
}

double PaMapRef::toDouble() const
{
    QString text;
    if (!lookup("PaMapRef::toDouble", m_path, text))
        return 0;
    return text.toDouble();
}

QStringList PaMapRef::toList() const
{
    QString text;
    if (!lookup("PaMapRef::toList", m_path, text))
        return QStringList();
    // Splits on commas and drops empty parts: "a,,b" gives ["a","b"].
    return text.split(QLatin1Char(','), Qt::SkipEmptyParts, Qt::CaseSensitive);
}

int PaMapRef::count() const
{
    std::lock_guard<std::mutex> locker(*m_mutex);
    // The root counts every entry, including the root's own value.
    if (m_path.isEmpty())
        return m_entries->size();
    const QString below = m_path + QLatin1Char('/');
    // '0' is the character right after '/', so the keys in ["p/", "p0") are exactly those that
    // start with "p/". For path "a", the count covers "a", "a/x" and "a/x/y", but not "a-1" or
    // "a0".
    const QString end = m_path + QLatin1Char('0');
    int n = m_entries->contains(m_path) ? 1 : 0;
    for (auto it = m_entries->lowerBound(below); it != m_entries->cend() && it.key() < end; ++it)
        ++n;
    return n;
}

void PaMapRef::setValue(const QString& text)
{
    std::lock_guard<std::mutex> locker(*m_mutex);
    // An empty string is never stored; it deletes the entry.
    if (text.isEmpty())
        m_entries->remove(m_path);
    else
        m_entries->insert(m_path, text);
}

void PaMapRef::setValue(int number)
{
    std::lock_guard<std::mutex> locker(*m_mutex);
    // A number never formats as empty, so this always inserts or overwrites.
    m_entries->insert(m_path, QString::number(number));
}

void PaMapRef::setValue(const QStringList& list)
{
    // Joined with commas; an empty list joins to "", which removes the entry, and a value that
    // contains a comma comes back split by toList.
    setValue(list.join(QLatin1Char(',')));
}

void PaMapRef::operator=(const QString& text)
{
    setValue(text);
}

void PaMapRef::operator=(const QStringList& list)
{
    setValue(list);
}

void PaMapRef::operator=(int number)
{
    setValue(number);
}

void PaMapRef::operator=(PaMapRef other)
{
    // Read under the other store's lock, then write under this one's: never both at once.
    const QString text = other.value();
    // A missing source reads as "", so this entry is removed.
    setValue(text);
}

void PaMapRef::setDefault(const QString& text)
{
    // An empty default is ignored.
    if (text.isEmpty())
        return;
    std::lock_guard<std::mutex> locker(*m_mutex);
    // The check and the insert share one lock, so an existing value is never overwritten.
    if (!m_entries->contains(m_path))
        m_entries->insert(m_path, text);
}

void PaMapRef::setDefault(int number)
{
    std::lock_guard<std::mutex> locker(*m_mutex);
    if (!m_entries->contains(m_path))
        m_entries->insert(m_path, QString::number(number));
}

signed char PaMapRef::set(const QString& key, const QString& value)
{
    const QString path = fullPath(key);
    std::lock_guard<std::mutex> locker(*m_mutex);
    if (value.isEmpty())
        m_entries->remove(path);
    else
        m_entries->insert(path, value);
    // Always reports 1.
    return 1;
}

signed char PaMapRef::get(const QString& key, QString& value) const
{
    // Returns 1 when found and 0 when not; value is only written on a hit.
    return lookup("PaMapRef::get", fullPath(key), value) ? 1 : 0;
}

signed char PaMapRef::remove(const QString& key)
{
    const QString path = fullPath(key);
    std::lock_guard<std::mutex> locker(*m_mutex);
    m_entries->remove(path);
    return 1;
}

signed char PaMapRef::contains(const QString& key) const
{
    const QString path = fullPath(key);
    std::lock_guard<std::mutex> locker(*m_mutex);
    return m_entries->contains(path) ? 1 : 0;
}

signed char PaMapRef::exists(const QString& key, signed char withOwnValue) const
{
    // Returns 1 when any entry lies strictly below the node at key; with withOwnValue, the node's
    // own entry also counts. If the store holds only "a", exists("a") is 0 and exists("a", 1) is
    // 1.
    const QString prefix = prePath(key);
    std::lock_guard<std::mutex> locker(*m_mutex);
    bool any = false;
    auto it = m_entries->lowerBound(prefix);
    if (prefix.isEmpty() && it != m_entries->cend() && it.key().isEmpty())
        ++it;
    if (it != m_entries->cend() && it.key().startsWith(prefix))
        any = true;
    if (any)
        return 1;
    if (withOwnValue && m_entries->contains(nodeKeyOf(prefix)))
        return 1;
    return 0;
}

signed char PaMapRef::exists(const char* key, signed char withOwnValue) const
{
    return exists(QString::fromUtf8(key), withOwnValue);
}

// -------------------------------------------------------------------------------------- subtrees

namespace
{

void collect(const PaMapRef::Map& from, const QString& prefix, PaMapRef::Map& out)
{
    // Keys are made relative: with prefix "a/", "a/b/c" becomes "b/c" and the own value "a" goes
    // under "". Entries already in out stay unless they are overwritten.
    const int cut = prefix.size();
    forEachBelow(from, prefix,
                 [&](const QString& k, const QString& v) { out.insert(k.mid(cut), v); });
    auto own = from.constFind(nodeKeyOf(prefix));
    if (own != from.cend())
        out.insert(QString(""), own.value());
}

// Applies relative keys under prefix. An empty value removes prefix+key, and the empty key carries
// the node's own value, which is applied after the loop.
void merge(PaMapRef::Map& into, const QString& prefix, const PaMapRef::Map& map)
{
    QString currValue;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.key().isEmpty())
            currValue = it.value().isNull() ? QString("") : it.value();
        else if (it.value().isEmpty())
            into.remove(prefix + it.key());
        else
            into.insert(prefix + it.key(), it.value());
    }
    // No empty key in the map leaves the node's own entry untouched.
    if (currValue.isNull())
        return;
    const QString own = nodeKeyOf(prefix);
    if (currValue.isEmpty())
        into.remove(own);
    else
        into.insert(own, currValue);
}

} // namespace

// out is not cleared; the subtree is added to what it already holds.
signed char PaMapRef::getMap(const QString& key, Map& out) const
{
    const QString prefix = prePath(key);
    std::lock_guard<std::mutex> locker(*m_mutex);
    // A snapshot keeps the walk valid even when out is this very store's map.
    const Map snapshot = *m_entries;
    collect(snapshot, prefix, out);
    return 1;
}

signed char PaMapRef::getMap(Map& out) const
{
    return getMap(QString(), out);
}

PaMapRef::Map PaMapRef::toMap(const QString& key) const
{
    Map out;
    getMap(key, out);
    return out;
}

// Only direct children are taken: with prefix "a/", "a/b" gives "b" and "a/b/c" is skipped. The
// node's own value is not included.
signed char PaMapRef::getChildMap(const QString& key, Map& out) const
{
    const QString prefix = prePath(key);
    const int cut = prefix.size();
    std::lock_guard<std::mutex> locker(*m_mutex);
    const Map snapshot = *m_entries;
    forEachBelow(snapshot, prefix, [&](const QString& k, const QString& v) {
        if (k.indexOf(QLatin1Char('/'), cut) < 0)
            out.insert(k.mid(cut), v);
    });
    return 1;
}

PaMapRef::Map PaMapRef::toChildMap(const QString& key) const
{
    Map out;
    getChildMap(key, out);
    return out;
}

// Merges instead of replacing: entries below the node that are absent from map are kept; use clear
// or removeAll first to replace.
signed char PaMapRef::setMap(const QString& key, const Map& map)
{
    const QString prefix = prePath(key);
    std::lock_guard<std::mutex> locker(*m_mutex);
    merge(*m_entries, prefix, map);
    return 1;
}

signed char PaMapRef::setMap(const Map& map)
{
    return setMap(QString(), map);
}

signed char PaMapRef::getMap(const QString& key, PaMap& target) const
{
    const QString prefix = prePath(key);
    // When target is this same store, PairLocker locks once, and the snapshot keeps the walk apart
    // from the writes into target.
    PairLocker lock(&target.m_mutex, m_mutex);
    const Map snapshot = *m_entries;
    collect(snapshot, prefix, target.m_entries);
    return 1;
}

signed char PaMapRef::setMap(const QString& key, const PaMap& source)
{
    const QString prefix = prePath(key);
    PairLocker lock(&source.m_mutex, m_mutex);
    // Copy from a snapshot: the destination may lie inside the source when both are one store.
    const Map snapshot = source.m_entries;
    merge(*m_entries, prefix, snapshot);
    return 1;
}

PaMap PaMapRef::toPaMap(const QString& key) const
{
    // result is local, so its entries are assigned without taking its lock.
    PaMap result{QString("")};
    result.m_entries = toMap(key);
    return result;
}

signed char PaMapRef::set(const QString& key, const PaMapRef& source)
{
    // Copies the source's subtree and its own value under this node, overwriting matching keys and
    // keeping other keys.
    const QString prefix = prePath(key);
    const QString refPath = source.prePath(QString());
    // The same store and the same node would copy each entry onto itself, so nothing is done.
    if (source.m_entries == m_entries && prefix == refPath)
        return 1;
    PairLocker lock(source.m_mutex, m_mutex);
    // A snapshot of the source keeps an overlapping copy within one store from walking its output.
    const Map snapshot = *source.m_entries;
    const int cut = refPath.size();
    forEachBelow(snapshot, refPath, [&](const QString& k, const QString& v) {
        // With refPath "src/" and prefix "dst/", "src/x/y" is written as "dst/x/y".
        m_entries->insert(prefix + k.mid(cut), v);
    });
    auto own = snapshot.constFind(nodeKeyOf(refPath));
    if (own != snapshot.cend())
        m_entries->insert(nodeKeyOf(prefix), own.value());
    return 1;
}

signed char PaMapRef::copyTo(PaMapRef target) const
{
    // Copies this reference's subtree onto the target's node.
    return target.set(QString(), *this);
}

signed char PaMapRef::copyTo(const QString& key, PaMapRef target) const
{
    // Copies the subtree at key below this reference onto the target's node.
    return target.set(QString(), (*this)[key]);
}

PaMapRef::Map PaMapRef::snapshot() const
{
    std::lock_guard<std::mutex> locker(*m_mutex);
    return *m_entries;
}

signed char PaMapRef::setEntries(QVector<QPair<QString, QString>> entries)
{
    std::lock_guard<std::mutex> locker(*m_mutex);
    m_entries->detach(); // a hint into a shared map would be ignored
    // Into an empty map, paths in key order are each appended at the end, one comparison each.
    // Otherwise each insert hints at the place right after the previous one, which costs a
    // comparison or two instead of a search from the root while the paths come in key order.
    const bool appending = m_entries->isEmpty();
    auto hint = m_entries->end();
    for (auto& entry : entries) {
        if (entry.second.isEmpty()) {
            m_entries->remove(entry.first);
            // The stored hint may point at the entry just erased, so it is reset to end.
            hint = m_entries->end();
            continue;
        }
        // The entry is inserted empty and then swapped with the caller's value, which moves the
        // value in without a copy.
        auto it = m_entries->insert(appending ? m_entries->end() : hint, entry.first, QString());
        it.value().swap(entry.second);
        if (!appending)
            hint = ++it;
    }
    return 1;
}

signed char PaMapRef::removeAll(const QString& key)
{
    // Removes the subtree and the node's own entry; at the root, everything is cleared.
    const QString prefix = prePath(key);
    std::lock_guard<std::mutex> locker(*m_mutex);
    if (prefix.isEmpty()) {
        m_entries->clear();
        return 1;
    }
    auto it = m_entries->lowerBound(prefix);
    // erase returns the next iterator, so the walk continues without a fresh search.
    while (it != m_entries->end() && it.key().startsWith(prefix))
        it = m_entries->erase(it);
    m_entries->remove(nodeKeyOf(prefix));
    return 1;
}

signed char PaMapRef::removeAll()
{
    return removeAll(QString());
}

signed char PaMapRef::clear(const QString& key)
{
    // Unlike removeAll, this keeps the node's own value, and at the root it keeps the empty-key
    // entry.
    const QString prefix = prePath(key);
    std::lock_guard<std::mutex> locker(*m_mutex);
    auto it = m_entries->lowerBound(prefix);
    if (prefix.isEmpty() && it != m_entries->end() && it.key().isEmpty())
        ++it;
    while (it != m_entries->end() && it.key().startsWith(prefix))
        it = m_entries->erase(it);
    return 1;
}

// ----------------------------------------------------------------------------------- enumeration

QStringList PaMapRef::childNames(const QString& key, ChildFilter filter) const
{
    // With prefix "d/" and keys "d/a" and "d/b/x": AnyChild gives [a, b], NodeChild gives [b], and
    // LeafChild gives [a]. One name can be both a leaf and a node.
    const QString prefix = prePath(key);
    const int cut = prefix.size();
    QStringList names;
    QSet<QString> seen;
    std::lock_guard<std::mutex> locker(*m_mutex);
    // A sibling such as "dev-2" sorts between "dev" and "dev/...", so a name may come back later.
    forEachBelow(*m_entries, prefix, [&](const QString& k, const QString&) {
        const QString relative = k.mid(cut);
        const bool hasSlash = relative.contains(QLatin1Char('/'));
        if ((filter == NodeChild && !hasSlash) || (filter == LeafChild && hasSlash))
            return;
        const QString name = firstElement(relative);
        if (!seen.contains(name)) {
            seen.insert(name);
            names.append(name);
        }
    });
    return names;
}

QStringList PaMapRef::childKeys(const QString& key) const
{
    return childNames(key, AnyChild);
}

QStringList PaMapRef::nodeKeys(const QString& key) const
{
    return childNames(key, NodeChild);
}

QStringList PaMapRef::leafKeys(const QString& key) const
{
    return childNames(key, LeafChild);
}

QString PaMapRef::firstNodeKey(const QString& key) const
{
    const QString prefix = prePath(key);
    const int cut = prefix.size();
    std::lock_guard<std::mutex> locker(*m_mutex);
    // Returns the first child, in key order, that has entries below it, or a null string when
    // there is none. Since '-' sorts before '/', "a-1" comes before "a".
    auto it = m_entries->lowerBound(prefix);
    if (prefix.isEmpty() && it != m_entries->cend() && it.key().isEmpty())
        ++it;
    for (; it != m_entries->cend() && it.key().startsWith(prefix); ++it) {
        const QString relative = it.key().mid(cut);
        if (relative.contains(QLatin1Char('/')))
            return firstElement(relative);
    }
    return QString();
}

QStringList PaMapRef::allKeys(const QString& key) const
{
    // Every relative key below the node, excluding the node's own value.
    const QString prefix = prePath(key);
    const int cut = prefix.size();
    QStringList keys;
    std::lock_guard<std::mutex> locker(*m_mutex);
    forEachBelow(*m_entries, prefix,
                 [&](const QString& k, const QString&) { keys.append(k.mid(cut)); });
    return keys;
}

QStringList PaMapRef::nodePaths(const QString& key, signed char parentsOnly) const
{
    const QString prefix = prePath(key);
    const int cut = prefix.size();
    QStringList parents;
    {
        QSet<QString> seen;
        std::lock_guard<std::mutex> locker(*m_mutex);
        forEachBelow(*m_entries, prefix, [&](const QString& k, const QString&) {
            const int last = k.lastIndexOf(QLatin1Char('/'));
            // A last slash before cut means the entry sits directly below the node and has no
            // parent path of its own.
            if (last < cut)
                return;
            // With prefix "d/", key "d/a/b/c" gives the parent "a/b".
            const QString parent = k.mid(cut, last - cut);
            if (!seen.contains(parent)) {
                seen.insert(parent);
                parents.append(parent);
            }
        });
    }
    // Without parentsOnly, each parent is followed by its not-yet-listed ancestors: "a/b" then
    // "a".
    if (parentsOnly)
        return parents;

    QStringList all;
    QSet<QString> listed;
    for (const QString& path : parents) {
        if (listed.contains(path))
            continue;
        all.append(path);
        listed.insert(path);
        QString ancestor = path;
        for (int slash = ancestor.lastIndexOf(QLatin1Char('/')); slash >= 0;
             slash = ancestor.lastIndexOf(QLatin1Char('/'))) {
            ancestor.truncate(slash);
            // A listed ancestor already had its own ancestors listed.
            if (listed.contains(ancestor))
                break;
            all.append(ancestor);
            listed.insert(ancestor);
        }
    }
    return all;
}

int PaMapRef::indexCount(const QString& key) const
{
    // Counts distinct all-digit first elements below the node: "l/0/x", "l/0/y", "l/2" and "l/a"
    // give 2. This is not the highest index plus one.
    const QString prefix = prePath(key);
    const int cut = prefix.size();
    QSet<QString> counted;
    std::lock_guard<std::mutex> locker(*m_mutex);
    forEachBelow(*m_entries, prefix, [&](const QString& k, const QString&) {
        const QString element = firstElement(k.mid(cut));
        bool digits = !element.isEmpty();
        for (QChar c : element) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                digits = false;
                break;
            }
        }
        if (digits)
            counted.insert(element);
    });
    return counted.size();
}

QString PaMapRef::find(const QString& key, const QString& value) const
{
    // Searches below this reference's own node. key is compared as a string suffix of each full
    // key, and the first match in key order wins.
    const QString prefix = prePath(QString());
    QString match;
    {
        std::lock_guard<std::mutex> locker(*m_mutex);
        auto it = m_entries->lowerBound(prefix);
        if (prefix.isEmpty() && it != m_entries->cend() && it.key().isEmpty())
            ++it;
        for (; it != m_entries->cend() && it.key().startsWith(prefix); ++it) {
            if (it.key().endsWith(key) && it.value() == value) {
                match = it.key();
                break;
            }
        }
    }
    // No match gives an empty, non-null string.
    if (match.isNull())
        return QString("");
    // Cut the node's prefix from the front and the "/key" from the end, once each.
    match.remove(0, prefix.size());
    const QString tail = QLatin1Char('/') + key;
    if (!key.isEmpty() && match.endsWith(tail))
        match.chop(tail.size());
    return match;
}

// ----------------------------------------------------------------------------------------- debug

QDebug operator<<(QDebug debug, const PaMapRef& ref)
{
    // Takes a copy first, so no lock is held while writing; keys are relative, with the own value
    // under "".
    const PaMapRef::Map map = ref.toMap();
    debug.nospace() << "{"
                    << "\n";
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        debug << "  " << it.key() << " : " << it.value() << ","
              << "\n";
    debug << "}"
          << "\n";
    // Restores the spacing mode that nospace changed.
    return debug.space();
}
