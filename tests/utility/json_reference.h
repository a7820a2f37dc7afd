// The plain work-map codec that JSon must match: same members, same text, same entries.
#ifndef KORVEL_TESTS_JSON_REFERENCE_H
#define KORVEL_TESTS_JSON_REFERENCE_H

#include "JSon.h"

class ReferenceJSon
{
  public:
    signed char parse(const QString& text);
    QString tokenize(const QString& text);
    signed char print(QString& out, int style);
    signed char printCompact(QString& out);
    void fromPaMapRef(PaMapRef ref, const QString& key);
    void toPaMapRef(PaMapRef ref, const QString& prefix);

  private:
    const QString& indent(int n);

    JMap work;
    QString indentBuffer;
};

QString referenceStripComments(const QString& text);

#endif
