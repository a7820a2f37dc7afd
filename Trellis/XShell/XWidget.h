#ifndef TRELLIS_XWIDGET_H
#define TRELLIS_XWIDGET_H

#include <QFrame>
#include <QString>

#include "PaMap.h"

// The kit's unsigned 8-bit integer (status slot ids, option bits).
typedef unsigned char U8;

// Base of the program's content windows: a frame that knows its name and owns the store node
// of that name below the reference it was given.
class XWidget : public QFrame
{
    Q_OBJECT

public:
    XWidget(const char* name, QWidget* parent, PaMapRef ref);
    ~XWidget() override;

    const QString& widgetName() const { return m_name; }
    PaMapRef widgetNode() const { return m_node; }

    // Hooks for the windows; the kit calls none of them.
    virtual void connectSignals() {}
    virtual void initWidgets() {}
    virtual bool canClose() { return true; }
    virtual void applyOption(int option) { Q_UNUSED(option) }

signals:
    void widgetShow(QString name);
    void staticStatus(U8 id, QString text);
    void dynamicStatus(U8 id, QString text);

protected:
    QString m_name;
    PaMapRef m_node;
};

#endif
