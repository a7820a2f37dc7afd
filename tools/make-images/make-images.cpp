// Draws Korvel's compiled-in images and its desktop icon. The PNGs are committed;
// run scripts/make-images after changing this file to refresh them.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <cstdio>

namespace {

// Korvel's palette: dark slate with Brenmoor amber.
const QColor kBase(0x1f, 0x23, 0x29);
const QColor kPanel(0x28, 0x2d, 0x35);
const QColor kPanelHi(0x36, 0x3c, 0x47);
const QColor kEdge(0x46, 0x4e, 0x5b);
const QColor kText(0xd8, 0xdd, 0xe5);
const QColor kMuted(0x8a, 0x93, 0xa0);
const QColor kAmber(0xf0, 0xa0, 0x30);
const QColor kAmberHi(0xff, 0xc8, 0x6a);
const QColor kGreen(0x3f, 0xbf, 0x7f);
const QColor kRed(0xe0, 0x48, 0x48);

// Device pixels per drawing unit of the image being drawn: 1, or 2 for the "@2x" copies
// that Qt picks on high-density screens. Every image is drawn in its 1x units.
int gScale = 1;

// Allocates w*gScale by h*gScale device pixels and sets the device pixel ratio to gScale, so
// drawing code keeps using 1x coordinates. For example, canvas(32, 16) at gScale 2 is 64x32 pixels
// but still paints as a 32x16 area. The fill is needed because a new QImage's pixel data is not
// initialised.
QImage canvas(int w, int h)
{
    QImage img(w * gScale, h * gScale, QImage::Format_ARGB32);
    img.setDevicePixelRatio(gScale);
    img.fill(Qt::transparent);
    return img;
}

void setup(QPainter& p)
{
    // Every drawing function with curves or text calls this right after opening its painter.
    // backgroundTile skips it, so its lines and points are drawn without antialiasing.
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
}

QFont font(qreal pixelSize, int weight = QFont::Normal)
{
    // Pixel size rather than point size ties text to drawing units, not screen DPI, and the 2x
    // device pixel ratio then doubles it. setPixelSize takes an int, hence the rounding. With
    // hinting off, glyph outlines are not fitted to the pixel grid, which keeps the 1x and 2x
    // copies the same shape.
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(weight);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

bool save(const QImage& img, const QString& dir, const QString& name)
{
    // Always 8-bit RGBA, whatever the content, so style sheets see one format.
    const QString path = dir + QLatin1Char('/') + name;
    // The conversion returns a new image and leaves img untouched. On failure this reports and
    // returns false rather than stopping, so the caller can try every other image.
    if (!img.convertToFormat(QImage::Format_RGBA8888).save(path, "PNG")) {
        std::fprintf(stderr, "make-images: cannot write %s\n", qPrintable(path));
        return false;
    }
    // Width and height are in device pixels, so the 2x DanteBox reports 800x440.
    std::printf("%s (%dx%d)\n", qPrintable(path), img.width(), img.height());
    return true;
}

// A combo XLR/jack socket as seen on the box's front panel.
void drawSocket(QPainter& p, QPointF c, qreal r)
{
    // The ring is mid-grey at the centre, brightens to a rim at 85 % of r, then darkens at the
    // very edge. The dark 0.72r disc drawn next hides everything but that outer band.
    QRadialGradient ring(c, r);
    ring.setColorAt(0.0, QColor(0x55, 0x5c, 0x66));
    ring.setColorAt(0.85, QColor(0x9a, 0xa2, 0xad));
    ring.setColorAt(1.0, QColor(0x4a, 0x50, 0x58));
    p.setPen(QPen(QColor(0x15, 0x18, 0x1c), 1.5));
    p.setBrush(ring);
    p.drawEllipse(c, r, r);
    p.setBrush(QColor(0x12, 0x14, 0x17));
    p.setPen(Qt::NoPen);
    p.drawEllipse(c, r * 0.72, r * 0.72);
    // The three XLR pins around the jack hole.
    p.setBrush(QColor(0x8c, 0x93, 0x9c));
    for (int i = 0; i < 3; ++i) {
        // The angles are 210, 270 and 330 degrees. Sine is negated because y grows downward, so
        // 270° gives (0, +0.48r): one pin straight below the centre and two at the lower left and
        // lower right.
        const qreal a = qDegreesToRadians(210.0 + i * 60.0);
        p.drawEllipse(c + QPointF(qCos(a), -qSin(a)) * r * 0.48, r * 0.08, r * 0.08);
    }
    p.setBrush(QColor(0x2e, 0x33, 0x3a));
    p.setPen(QPen(QColor(0x70, 0x77, 0x80), 1.2));
    // The jack hole sits 0.12r below the centre, toward the pins.
    p.drawEllipse(c + QPointF(0, r * 0.12), r * 0.22, r * 0.22);
    // Latch tab.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xb8, 0xbe, 0xc6));
    // The tab is 0.36r wide (9.36 for r = 26) and 6 tall. Its top is r+5 above the centre, so its
    // bottom overlaps the ring's top edge by one unit.
    p.drawRoundedRect(QRectF(c.x() - r * 0.18, c.y() - r * 1.0 - 5, r * 0.36, 6), 2, 2);
}

QImage danteBox()
{
    // Shapes are painted back to front: shadow, top face, front panel, then details. Each one
    // covers what came before.
    QImage img = canvas(400, 220);
    QPainter p(&img);
    setup(p);
    // Shadow under the chassis.
    QRadialGradient shadow(QPointF(200, 206), 190);
    shadow.setColorAt(0, QColor(0, 0, 0, 110));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    // The ellipse spans y 194–218, and the front panel ends at 198, so only the part below the
    // chassis stays visible.
    p.drawEllipse(QRectF(20, 194, 360, 24));
    // Top face of the chassis (a slight perspective), then the front panel.
    QPainterPath top;
    // The back edge (x 34–366) is inset 20 units from the front edge (x 14–386), which gives the
    // slant. The front edge at y 62 meets the panel's top.
    top.moveTo(34, 44);
    top.lineTo(366, 44);
    top.lineTo(386, 62);
    top.lineTo(14, 62);
    top.closeSubpath();
    QLinearGradient topG(0, 44, 0, 62);
    topG.setColorAt(0, QColor(0x5a, 0x61, 0x6b));
    topG.setColorAt(1, QColor(0x3b, 0x41, 0x4a));
    p.setBrush(topG);
    p.drawPath(top);
    QRectF front(14, 62, 372, 136);
    QLinearGradient frontG(0, front.top(), 0, front.bottom());
    frontG.setColorAt(0, QColor(0x3a, 0x40, 0x49));
    frontG.setColorAt(0.5, QColor(0x2b, 0x30, 0x37));
    frontG.setColorAt(1, QColor(0x22, 0x26, 0x2c));
    p.setBrush(frontG);
    p.setPen(QPen(QColor(0x14, 0x17, 0x1b), 2));
    p.drawRoundedRect(front, 8, 8);
    // Brushed highlight along the top edge.
    p.setPen(QPen(QColor(255, 255, 255, 60), 1));
    p.drawLine(QPointF(22, 64), QPointF(378, 64));
    // Rack ears / feet.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x16, 0x19, 0x1d));
    // The feet are drawn after the panel, so their tops (y 196) cover its bottom border (y 198).
    p.drawRoundedRect(QRectF(40, 196, 40, 8), 3, 3);
    p.drawRoundedRect(QRectF(320, 196, 40, 8), 3, 3);
    // Brand strip.
    p.setPen(kAmber);
    p.setFont(font(15, QFont::Bold));
    p.drawText(QRectF(30, 72, 200, 22), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("BRENMOOR"));
    p.setPen(kMuted);
    p.setFont(font(10));
    p.drawText(QRectF(170, 72, 200, 22), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("DANTE  4-CH MIC/LINE INPUT"));
    p.setPen(QPen(QColor(0x4c, 0x53, 0x5e), 1));
    p.drawLine(QPointF(30, 98), QPointF(370, 98));
    // Four inputs with their phantom and signal LEDs.
    for (int ch = 0; ch < 4; ++ch) {
        // The centres fall at x 72, 157, 242 and 327. The LEDs sit 34 to the right, up to x 361 ±
        // 6, inside the panel's right edge at 386.
        const qreal cx = 72 + ch * 85;
        drawSocket(p, QPointF(cx, 142), 26);
        p.setPen(kText);
        p.setFont(font(10, QFont::Bold));
        p.drawText(QRectF(cx - 40, 174, 80, 16), Qt::AlignCenter, QStringLiteral("CH%1").arg(ch + 1));
        // The upper LED is bright red on CH1 and CH3 and dim red on CH2 and CH4. The lower one is
        // always green. They sit at y 120 and 134.
        const QColor leds[2] = { ch % 2 == 0 ? kRed : QColor(0x50, 0x24, 0x24), kGreen };
        for (int k = 0; k < 2; ++k) {
            const QPointF lc(cx + 34, 120 + k * 14);
            QRadialGradient glow(lc, 6);
            glow.setColorAt(0, leds[k].lighter(150));
            glow.setColorAt(0.5, leds[k]);
            // The glow fades to the same colour at zero alpha, so the edge blends into the panel
            // without a dark fringe.
            glow.setColorAt(1, QColor(leds[k].red(), leds[k].green(), leds[k].blue(), 0));
            p.setPen(Qt::NoPen);
            p.setBrush(glow);
            p.drawEllipse(lc, 6, 6);
        }
    }
    p.setPen(kMuted);
    p.setFont(font(7));
    // Drawn last, these labels start at y 108 and 122, 12 units above the two LED rows, beside the
    // fourth channel's LEDs.
    p.drawText(QRectF(340, 108, 44, 10), Qt::AlignLeft, QStringLiteral("48V"));
    p.drawText(QRectF(340, 122, 44, 10), Qt::AlignLeft, QStringLiteral("SIG"));
    return img;
}

// Frame buttons: a light glyph on transparency; the style sheet adds the hover plate.
QImage frameButton(int kind)
{
    // The glyphs span roughly x 10.5–21.5, centred in the 32-wide image. The half-unit coordinates
    // put 1x stroke centres on pixel centres.
    QImage img = canvas(32, 16);
    QPainter p(&img);
    setup(p);
    // Only kind 3 gets the pink ink. Any kind other than 0, 1 or 2 falls to the close glyph, but
    // in the light ink.
    const QColor ink = kind == 3 ? QColor(0xf0, 0x9a, 0x9a) : kText;
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (kind) {
    case 0: // Min
        p.drawLine(QPointF(11.5, 11.5), QPointF(20.5, 11.5));
        break;
    case 1: // Max
        p.drawRect(QRectF(11.5, 3.5, 9, 9));
        break;
    case 2: // Restore
        p.drawRect(QRectF(10.5, 5.5, 8, 7));
        // The rear window is drawn only where it shows: from the front square's top at x 13.5, up
        // to y 2.8, across, down, and back to x 18.5, the front square's right edge. So no line
        // crosses the front window.
        p.drawPolyline(QPolygonF({ QPointF(13.5, 5.5), QPointF(13.5, 2.8), QPointF(21.5, 2.8),
                                    QPointF(21.5, 9.5), QPointF(18.5, 9.5) }));
        break;
    default: // Close
        p.drawLine(QPointF(12, 3.5), QPointF(20, 11.5));
        p.drawLine(QPointF(20, 3.5), QPointF(12, 11.5));
        break;
    }
    return img;
}

QImage backgroundTile()
{
    // A faint woven grain; tiles seamlessly at 10 px.
    QImage img = canvas(10, 10);
    // The opaque base replaces canvas's transparent fill. The diagonal runs corner to corner, so
    // neighbouring tiles join into unbroken diagonals.
    img.fill(kBase);
    QPainter p(&img);
    p.setPen(QColor(0x23, 0x28, 0x2f));
    p.drawLine(0, 9, 9, 0);
    p.setPen(QColor(0x1c, 0x20, 0x25));
    p.drawPoint(2, 2);
    p.drawPoint(7, 7);
    return img;
}

QImage sliderWidget()
{
    // Drawn at twice the size of the gain frame it backs (160 x 60). The scale marks
    // sit over the four stops of the slider that the frame holds at its left.
    QImage img = canvas(320, 120);
    QPainter p(&img);
    setup(p);
    QLinearGradient g(0, 0, 0, 120);
    g.setColorAt(0, QColor(0x30, 0x36, 0x40));
    g.setColorAt(1, QColor(0x24, 0x29, 0x30));
    p.setBrush(g);
    p.setPen(QPen(kEdge, 2));
    p.drawRoundedRect(QRectF(1, 1, 318, 118), 14, 14);
    const char* marks[4] = { "0", "6", "12", "18" };
    // Slider 130 px wide with 5 px margin inside the frame: stops at x = 5 + 10 + k*36.7 (1x).
    for (int k = 0; k < 4; ++k) {
        // The slider's 130 units, less 10 at each end, leave 110 for three gaps: 36.67 each.
        // Doubled and offset by 10, the marks fall at x 40, 113.3, 186.7 and 260.0. The last one,
        // "18", is amber.
        const qreal x = 2 * (5 + 10 + k * 36.67) + 10;
        p.setPen(QPen(k == 3 ? kAmber : kMuted, 2));
        p.drawLine(QPointF(x, 30), QPointF(x, 40));
        p.setPen(k == 3 ? kAmber : kText);
        p.setFont(font(20, QFont::Bold));
        p.drawText(QRectF(x - 30, 2, 60, 28), Qt::AlignCenter, QString::fromLatin1(marks[k]));
        p.setPen(QPen(kMuted, 2));
        p.drawLine(QPointF(x, 96), QPointF(x, 106));
    }
    return img;
}

QImage sliderGroove()
{
    QImage img = canvas(260, 70);
    QPainter p(&img);
    setup(p);
    // Height 14 with radius 7 gives fully round ends. The track's centre line is y 35, the same as
    // the handle's centre in its 70-tall image.
    const QRectF track(12, 28, 236, 14);
    p.setPen(QPen(QColor(0x12, 0x14, 0x18), 2));
    QLinearGradient g(0, track.top(), 0, track.bottom());
    g.setColorAt(0, QColor(0x0e, 0x10, 0x13));
    g.setColorAt(1, QColor(0x2a, 0x2f, 0x37));
    p.setBrush(g);
    p.drawRoundedRect(track, 7, 7);
    // Amber fill fading out to the right: the louder end.
    QLinearGradient fill(track.left(), 0, track.right(), 0);
    fill.setColorAt(0, QColor(0xf0, 0xa0, 0x30, 200));
    fill.setColorAt(1, QColor(0xf0, 0x60, 0x30, 90));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // Inset 3 horizontally and 4 vertically, the fill spans x 15–245, y 32–38. It always runs the
    // full length, whatever the slider's value.
    p.drawRoundedRect(track.adjusted(3, 4, -3, -4), 3, 3);
    return img;
}

QImage sliderHandle()
{
    QImage img = canvas(20, 70);
    QPainter p(&img);
    setup(p);
    // The cap spans y 10–60, centred on y 35 like the groove's track. The amber grip line (y
    // 22–48) runs down its middle at x 10.
    const QRectF cap(2, 10, 16, 50);
    QLinearGradient g(cap.left(), 0, cap.right(), 0);
    g.setColorAt(0, QColor(0xe4, 0xe8, 0xee));
    g.setColorAt(0.5, QColor(0xb6, 0xbd, 0xc7));
    g.setColorAt(1, QColor(0x7c, 0x84, 0x90));
    p.setPen(QPen(QColor(0x18, 0x1b, 0x20), 1.5));
    p.setBrush(g);
    p.drawRoundedRect(cap, 4, 4);
    p.setPen(QPen(kAmber, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(10, 22), QPointF(10, 48));
    return img;
}

QImage muteState(bool muted)
{
    QImage img = canvas(128, 64);
    QPainter p(&img);
    setup(p);
    const QColor tone = muted ? kRed : kGreen;
    QLinearGradient g(0, 0, 0, 64);
    // darker(150) and darker(260) divide the tone's value by 1.5 and 2.6, so the plate darkens
    // from top to bottom in red or green.
    g.setColorAt(0, tone.darker(150));
    g.setColorAt(1, tone.darker(260));
    p.setPen(QPen(tone, 2));
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2, 2, 124, 60), 12, 12);
    // Loudspeaker.
    QPainterPath spk;
    // The speaker spans y 17–47. Its centre, y 32, is also the centre of the cross and of both
    // arcs.
    spk.moveTo(16, 26);
    spk.lineTo(24, 26);
    spk.lineTo(34, 17);
    spk.lineTo(34, 47);
    spk.lineTo(24, 38);
    spk.lineTo(16, 38);
    spk.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf4, 0xf6, 0xf8));
    p.drawPath(spk);
    p.setPen(QPen(QColor(0xf4, 0xf6, 0xf8), 2.6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    if (muted) {
        p.drawLine(QPointF(40, 25), QPointF(52, 39));
        p.drawLine(QPointF(52, 25), QPointF(40, 39));
    } else {
        // Angles are in sixteenths of a degree. Starting at -50° with a 100° span draws an arc
        // from -50° to +50° that opens to the right. The arcs are centred at (37, 32) and (40,
        // 32).
        p.drawArc(QRectF(30, 24, 14, 16), -50 * 16, 100 * 16);
        p.drawArc(QRectF(28, 18, 24, 28), -50 * 16, 100 * 16);
    }
    p.setPen(QColor(0xf4, 0xf6, 0xf8));
    p.setFont(font(16, QFont::Bold));
    p.drawText(QRectF(56, 0, 68, 64), Qt::AlignCenter, muted ? QStringLiteral("MUTE") : QStringLiteral("ON"));
    return img;
}

// The desktop icon: a rounded amber tile with a stylised input box and signal arcs.
QImage appIcon(int size)
{
    // canvas reads the global gScale. Forcing 1 makes the icon exactly size x size pixels, and
    // gScale is restored for any canvas drawn later.
    const int keep = gScale;
    gScale = 1; // icon sizes are pixel sizes
    QImage img = canvas(size, size);
    gScale = keep;
    QPainter p(&img);
    setup(p);
    // Drawn in 256-unit space and scaled down. At size 48 the factor is 0.1875, so the 10-unit
    // amber stroke becomes 1.875 px.
    p.scale(size / 256.0, size / 256.0);
    QLinearGradient bg(0, 0, 0, 256);
    bg.setColorAt(0, QColor(0x33, 0x39, 0x43));
    bg.setColorAt(1, QColor(0x1b, 0x1f, 0x25));
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 48, 48);
    p.setPen(QPen(kAmber, 10, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        const qreal r = 34 + i * 26;
        // Radii 34, 60 and 86 around (128, 106), from 40° to 140°, draw three arcs that open
        // upward. The largest reaches y 20, inside the tile's top at 8.
        p.drawArc(QRectF(128 - r, 106 - r, 2 * r, 2 * r), 40 * 16, 100 * 16);
    }
    QRectF box(44, 132, 168, 78);
    QLinearGradient bx(0, box.top(), 0, box.bottom());
    bx.setColorAt(0, QColor(0x5a, 0x62, 0x6e));
    bx.setColorAt(1, QColor(0x3a, 0x40, 0x49));
    p.setPen(QPen(QColor(0x12, 0x14, 0x17), 4));
    p.setBrush(bx);
    p.drawRoundedRect(box, 12, 12);
    for (int ch = 0; ch < 4; ++ch) {
        // The centres fall at x 72, 109.3, 146.6 and 183.9, averaging about 128, the box's centre.
        // The last ring with its pen reaches about 200, inside the box's right edge at 212.
        const QPointF c(72 + ch * 37.3, 171);
        p.setPen(QPen(QColor(0xb0, 0xb7, 0xc0), 4));
        p.setBrush(QColor(0x14, 0x16, 0x1a));
        p.drawEllipse(c, 14, 14);
        p.setPen(Qt::NoPen);
        p.setBrush(kAmberHi);
        p.drawEllipse(c, 4, 4);
    }
    return img;
}

// The message log's solo buttons (16 x 16): which part of a record the button keeps.
QImage soloIcon(const QString& kind)
{
    QImage img = canvas(16, 16);
    QPainter p(&img);
    setup(p);
    const QPen ink(kAmber, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(ink);
    p.setBrush(Qt::NoBrush);
    if (kind == QLatin1String("name")) {
        // A person: whose record it is.
        p.drawEllipse(QPointF(8, 5), 2.8, 2.8);
        QPainterPath body;
        body.moveTo(2.5, 14.5);
        body.cubicTo(2.5, 9.5, 13.5, 9.5, 13.5, 14.5);
        p.drawPath(body);
    } else if (kind == QLatin1String("label")) {
        // A tag with its hole.
        QPainterPath tag;
        tag.moveTo(1.5, 3.5);
        tag.lineTo(8.5, 3.5);
        tag.lineTo(14.5, 8.5);
        tag.lineTo(8.5, 13.5);
        tag.lineTo(1.5, 13.5);
        tag.closeSubpath();
        p.drawPath(tag);
        p.drawEllipse(QPointF(5, 8.5), 1.3, 1.3);
    } else {
        // The part's own characters.
        const QString text = kind == QLatin1String("hex") ? QStringLiteral("0x")
                           : kind == QLatin1String("ascii") ? QStringLiteral("Aa")
                                                            : QStringLiteral("{}");
        // This replaces the round-cap pen, since text only needs a colour.
        p.setPen(kAmber);
        // Only "resolve" gets the 12-pixel font and the dot. An unknown kind draws "{}" at 10
        // pixels with no dot.
        p.setFont(font(kind == QLatin1String("resolve") ? 12 : 10, QFont::Bold));
        if (kind == QLatin1String("resolve")) {
            // Braces around a dot: the frame read as a message.
            p.drawText(QRectF(0, -1, 16, 16), Qt::AlignCenter, text);
            p.setPen(Qt::NoPen);
            p.setBrush(kAmber);
            p.drawEllipse(QPointF(8, 8), 1.6, 1.6);
        } else {
            p.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, text);
        }
    }
    return img;
}

// Writes name.png at 1x and name@2x.png at 2x, both drawn by draw.
template <typename Draw>
bool saveBoth(const QString& dir, const QString& name, Draw draw)
{
    bool ok = true;
    for (int scale : { 1, 2 }) {
        // gScale must be set before draw() runs, because canvas reads it. So draw is called once
        // per scale.
        gScale = scale;
        // The &= keeps the loop going after a failed save, and the false result still sticks.
        ok &= save(draw(), dir, scale == 1 ? name + QStringLiteral(".png") : name + QStringLiteral("@2x.png"));
    }
    // Resetting to 1 means functions called outside saveBoth, such as appIcon, never inherit the
    // 2x scale.
    gScale = 1;
    return ok;
}

} // namespace

int main(int argc, char* argv[])
{
    // Created before the argument check, because QFont and text drawing need a QGuiApplication.
    QGuiApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: make-images <resource dir> <icon dir> <log icon dir>\n");
        // Exit code 2 is for bad usage. 1 means at least one image failed to save, and 0 means all
        // were written.
        return 2;
    }
    const QString res = QString::fromLocal8Bit(argv[1]);
    const QString icons = QString::fromLocal8Bit(argv[2]);
    const QString logIcons = QString::fromLocal8Bit(argv[3]);
    // The results of mkpath are not checked. A directory that cannot be made shows up as save
    // failures later.
    QDir().mkpath(res);
    QDir().mkpath(icons);
    QDir().mkpath(logIcons);
    bool ok = true;
    ok &= saveBoth(res, QStringLiteral("DanteBox"), danteBox);
    ok &= saveBoth(res, QStringLiteral("Max"), [] { return frameButton(1); });
    ok &= saveBoth(res, QStringLiteral("Min"), [] { return frameButton(0); });
    ok &= saveBoth(res, QStringLiteral("Restore"), [] { return frameButton(2); });
    ok &= saveBoth(res, QStringLiteral("Close"), [] { return frameButton(3); });
    ok &= saveBoth(res, QStringLiteral("Backgroud"), backgroundTile);
    ok &= saveBoth(res, QStringLiteral("SliderWidget"), sliderWidget);
    ok &= saveBoth(res, QStringLiteral("Slider"), sliderGroove);
    ok &= saveBoth(res, QStringLiteral("Handle"), sliderHandle);
    ok &= saveBoth(res, QStringLiteral("Mute"), [] { return muteState(true); });
    ok &= saveBoth(res, QStringLiteral("UnMute"), [] { return muteState(false); });
    // The lambda captures the pointer to a string literal, which lives for the whole program.
    for (const char* kind : { "name", "label", "hex", "ascii", "resolve" })
        ok &= saveBoth(logIcons, QStringLiteral("solo-") + QLatin1String(kind),
                       [kind] { return soloIcon(QLatin1String(kind)); });
    // Icons are written once each, at 48, 128 and 256 pixels, with no @2x copies, since appIcon
    // ignores gScale.
    for (int size : { 48, 128, 256 })
        ok &= save(appIcon(size), icons, QStringLiteral("korvel-%1.png").arg(size));
    return ok ? 0 : 1;
}
