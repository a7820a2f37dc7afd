/*
 * Stores the name and the node it names: the given reference itself when the name is empty, else
 * that reference's child of that name.
 */
#include "XWidget.h"

XWidget::XWidget(const char* text, QWidget* parent, PaMapRef ref)
    : QFrame(parent),
      m_name(QString::fromUtf8(text)),
      m_node(m_name.isEmpty() ? ref : ref[m_name])
{
    setObjectName(m_name);
    setMouseTracking(true);
}

XWidget::~XWidget() = default;
