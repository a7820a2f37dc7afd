// PaMap.h offers: PaMap (the path-addressed string store), PaKey (a path), PaMapRef (a store plus a
// path: every read and write), globalPaMap / globalPaMapRef (the process-wide store and its root).
#ifndef TRELLIS_PAMAP_H
#define TRELLIS_PAMAP_H

#include <QDebug>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QPair>

#include <mutex>

class PaMapRef;

// A flat map from full path to value, ordered by path, guarded by one non-recursive mutex.
// Shared stores are read and written only through PaMapRef, which takes the lock per operation.
class PaMap
{
  public:
    explicit PaMap(const QString& name = QString());
    // A fresh store (new, unlocked mutex) holding a copy of other's entries; the name is not
    // copied.
    PaMap(const PaMap& other, const QString& name = QString());
    // Copies the entries only; this store keeps its own name and mutex.
    PaMap& operator=(const PaMap& other);
    ~PaMap() = default;

    QString storeName() const { return m_name; }

  private:
    friend class PaMapRef;

    QString m_name;
    QMap<QString, QString> m_entries;
    // A plain non-recursive mutex; std::mutex rather than QMutex so that ThreadSanitizer sees
    // every hand-over, contended ones included (Qt itself is not instrumented).
    mutable std::mutex m_mutex;
};

Q_DECLARE_METATYPE(PaMap)

// A path: elements joined by "/".
class PaKey
{
  public:
    PaKey(const QString& path = QString());
    PaKey(const PaKey&) = default;
    PaKey& operator=(const PaKey&) = default;
    virtual ~PaKey();

    void append(const QString& key);
    void append(uint index);
    QString path() const { return m_path; }
    void setPath(const QString& path) { m_path = path; }

  protected:
    QString m_path;
};

// A store and a path. Small, copied freely, passed by value; owns nothing. Each member that touches
// the store locks it for its own duration only, so references may be used from any thread. The
// store must outlive its references.
class PaMapRef : public PaKey
{
  public:
    typedef QMap<QString, QString> Map;

    PaMapRef(PaMap* store);
    PaMapRef(const PaMapRef& other);
    ~PaMapRef() override;

    // Navigation (no lock).
    PaMapRef operator[](const QString& key);
    PaMapRef operator[](uint index);
    PaMapRef operator[](const QString& key) const;
    PaMapRef operator[](uint index) const;
    QString prePath(const QString& key = QString()) const;
    QString fullPath(const QString& key) const;
    const Map* data() const { return m_entries; }
    PaMap* paMap() const { return m_store; }

    // The value at this reference's own path.
    QString value() const;
    operator QString() const;
    int toInt() const;
    unsigned int toUInt() const;
    double toDouble() const;
    QStringList toList() const;
    int count() const;

    void setValue(const QString& text);
    void setValue(int number);
    void setValue(const QStringList& list);
    void operator=(const QString& text);
    void operator=(const QStringList& list);
    void operator=(int number);
    // Copies the other reference's value (a missing one removes this entry); never re-targets
    // this reference. To point a reference elsewhere, construct a new one or use setPath().
    void operator=(PaMapRef other);
    void setDefault(const QString& text);
    void setDefault(int number);

    // Single entries by key below this reference.
    signed char set(const QString& key, const QString& value);
    signed char get(const QString& key, QString& value) const;
    signed char remove(const QString& key);
    signed char contains(const QString& key) const;
    signed char exists(const QString& key, signed char withOwnValue = 0) const;
    signed char exists(const char* key, signed char withOwnValue = 0) const;

    // Subtrees as relative maps (the node's own value under the empty key).
    signed char getMap(const QString& key, Map& out) const;
    signed char getMap(Map& out) const;
    Map toMap(const QString& key = QString()) const;
    signed char getChildMap(const QString& key, Map& out) const;
    Map toChildMap(const QString& key = QString()) const;
    signed char setMap(const QString& key, const Map& map);
    signed char setMap(const Map& map);
    // Two-store copies: the other store's lock is taken first, then this store's.
    signed char getMap(const QString& key, PaMap& target) const;
    signed char setMap(const QString& key, const PaMap& source);
    PaMap toPaMap(const QString& key = QString()) const;
    signed char set(const QString& key, const PaMapRef& source);
    signed char copyTo(PaMapRef target) const;
    signed char copyTo(const QString& key, PaMapRef target) const;
    signed char removeAll(const QString& key);
    signed char removeAll();
    signed char clear(const QString& key = QString());
    // The whole store as it is now, taken under the lock: a shared copy, so taking it costs
    // nothing and walking it holds no lock.
    Map snapshot() const;
    // Inserts or replaces each (full path, value) in order under one lock, so that a reader sees
    // all of them or none; an empty value removes. Fastest when the paths come in key order.
    // The values are moved out of entries.
    signed char setEntries(QVector<QPair<QString, QString>> entries);

    // Enumeration below the node at key, in key order; each name or path is listed once.
    QStringList childKeys(const QString& key = QString()) const;
    QStringList nodeKeys(const QString& key = QString()) const;
    QStringList leafKeys(const QString& key = QString()) const;
    QString firstNodeKey(const QString& key = QString()) const;
    QStringList allKeys(const QString& key = QString()) const;
    QStringList nodePaths(const QString& key = QString(), signed char parentsOnly = 0) const;
    int indexCount(const QString& key = QString()) const;
    QString find(const QString& key, const QString& value) const;

  private:
    enum ChildFilter { AnyChild, NodeChild, LeafChild };
    QStringList childNames(const QString& key, ChildFilter filter) const;
    bool lookup(const char* who, const QString& path, QString& out) const;

    PaMap* m_store;
    Map* m_entries;
    std::mutex* m_mutex;
};

QDebug operator<<(QDebug debug, const PaMapRef& ref);

// The process-wide store, named "标准MAP表", and the root reference on it; both exist before
// main().
extern PaMap globalPaMap;
extern PaMapRef globalPaMapRef;

#endif
