#ifndef TRELLIS_ENTERLINEEDITSHELL_H
#define TRELLIS_ENTERLINEEDITSHELL_H

#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QString>

// A line edit that rests read-only, is edited after a double-click and reports its text when the
// edit is confirmed with Return (or by leaving the field) and the text changed. Escape restores.
class EnterLineEditShell : public QObject
{
    Q_OBJECT

public:
    EnterLineEditShell();
    ~EnterLineEditShell() override;

    void attach(QLineEdit* edit, uint index);
    void setText(QString text);
    QString text() const;
    void setLocked(bool on) { locked = on; }
    bool isLocked() const { return locked; }

    uint getIndex() const { return index; }
    bool isEditing() const { return edit && !edit->isReadOnly(); }

signals:
    void editChanged(uint index, QString text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finish(bool confirm);

    QPointer<QLineEdit> edit;
    uint index = 0;
    bool busy = false;
    bool locked = false;
    QString savedText;
};

#endif
