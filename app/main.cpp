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
    QApplication app(argc, argv);

    KorvelEx* korvel = new KorvelEx("KorvelEx", nullptr, globalPaMapRef);
    // The frame takes the window as its content and so owns it.
    XFrame frame(korvel, 0x70, nullptr);
    frame.setTitle(korvel->windowTitle());
    loadStyleSheet(&frame, "ex");
    frame.show();

    return app.exec();
}
