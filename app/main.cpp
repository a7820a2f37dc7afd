#include <QApplication>

#include "KorvelEx.h"
#include "PaMap.h"
#include "XFrame.h"

// The images sit in the korvel_app library; naming them here links them in, and their
// registration runs by static initialisation before main.
struct KorvelResources
{
    KorvelResources() { Q_INIT_RESOURCE(Korvel); }
};
static KorvelResources korvelResources;

int main(int argc, char* argv[])
{
    // Sharp on high-density screens: scaled layouts and the "@2x" images.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);

    KorvelEx* korvel = new KorvelEx("KorvelEx", nullptr, globalPaMapRef);
    // The frame takes the window as its content and so owns it.
    XFrame frame(korvel, 0x70, nullptr);
    frame.setTitle(korvel->windowTitle());
    // The look covers every window: the viewer, the log and the dialogs are windows of their own.
    if (loadStyleSheet(&frame, "ex")) {
        app.setStyleSheet(frame.styleSheet());
        frame.setStyleSheet(QString());
    }
    frame.show();

    return app.exec();
}
