#include "ui/history_view.h"

#include <QComboBox>
#include <QDir>
#include <QFocusEvent>
#include <QHeaderView>
#include <QPainter>
#include <QShowEvent>
#include <QTimerEvent>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>

#include "core/global_data.h"
#include "install/run_outcome.h"
#include "platform/atomic_file.h"
#include "ui/bitmap_button.h"
#include "ui/dialogs.h"
#include "ui/edges.h"

namespace zantor {

namespace {

constexpr unsigned kHistoryName = 2041;
constexpr unsigned kShowLabel = 2042;
constexpr unsigned kThisCard = 2043;
constexpr unsigned kAllCards = 2044;
constexpr unsigned kExportCaption = 2045;
constexpr unsigned kFirstHeader = 2046;  // 2046..2052: when, card, action, package, result,
                                         // check, cause
constexpr int kColumns = 7;
constexpr int kPackageColumn = 3;
constexpr unsigned kSourceLine = 2053;
constexpr int kLongColumn = 180;
constexpr int kColumnGap = 10;  // between one column's widest text and the next
constexpr unsigned kSharedCount = 2054;
constexpr unsigned kLocalCount = 2055;
constexpr unsigned kUnreachableCount = 2056;
constexpr unsigned kExported = 2057;
constexpr unsigned kNotWritten = 2058;
constexpr unsigned kUnreadable = 2059;
constexpr unsigned kCsvFilter = 2060;
constexpr unsigned kActionInstall = 2061;
constexpr unsigned kActionReinstall = 2062;
constexpr unsigned kActionDelete = 2063;
constexpr unsigned kResultInstalled = 2064;
constexpr unsigned kResultFailed = 2065;
constexpr unsigned kResultDeleted = 2066;
constexpr unsigned kResultInterrupted = 2067;
constexpr unsigned kCheckedCard = 2068;
constexpr unsigned kCheckedCache = 2069;
constexpr unsigned kApplicationTitle = 129;

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

CHistoryView::CHistoryView(ViewContext& context, QWidget* frame, std::string serial,
                           std::string localPath, std::optional<std::string> sharedUri)
    : CParentView(context, kHistoryViewId, frame),
      serial_(std::move(serial)),
      localPath_(std::move(localPath)),
      sharedUri_(std::move(sharedUri)) {
  filterBox_ = new QComboBox(this);
  filterBox_->setObjectName(QString::number(kHistoryFilterId));
  filterBox_->setEditable(false);
  if (!serial_.empty()) filterBox_->addItem(Q(FormatText(TextOf(kThisCard), {serial_})));
  filterBox_->addItem(Text(kAllCards));
  filterBox_->setGeometry(110, 54, 230, 22);
  connect(filterBox_, &QComboBox::currentIndexChanged, this, [this] {
    FillList();
    update();
  });

  list_ = new QTreeWidget(this);
  list_->setObjectName(QString::number(kHistoryListId));
  list_->setGeometry(20, 84, 720, 340);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setColumnCount(kColumns);
  QStringList headers;
  for (int c = 0; c < kColumns; ++c) headers << Text(kFirstHeader + static_cast<unsigned>(c));
  list_->setHeaderLabels(headers);
  list_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The cause fills what the others leave: nothing scrolls sideways.
  list_->header()->setStretchLastSection(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->header()->setSectionsMovable(false);

  exportButton_ = CreateBitmapButton(kHistoryExportButtonId, 0, kExportCaption,
                                     QRect(241, 435, 130, 40), smallFont);
  connect(exportButton_, &QAbstractButton::clicked, this, [this] { ExportClicked(); });
  CreateBackButton();
  SetTabOrder({filterBox_, list_, exportButton_});
  NameControl(filterBox_, kShowLabel);
  list_->setAccessibleName(Text(kHistoryName));
}

CHistoryView::~CHistoryView() = default;

void CHistoryView::PrepareView() { Load(); }

bool CHistoryView::allCards() const {
  return serial_.empty() || filterBox_->currentIndex() == filterBox_->count() - 1;
}

void CHistoryView::ShowAllCards(bool all) {
  filterBox_->setCurrentIndex(all ? filterBox_->count() - 1 : 0);
}

QWidget* CHistoryView::FirstFocus() { return filterBox_; }

void CHistoryView::focusInEvent(QFocusEvent* event) {
  CParentView::focusInEvent(event);
  focusTimer_.start(10, this);
}

void CHistoryView::showEvent(QShowEvent* event) {
  CParentView::showEvent(event);
  focusTimer_.start(10, this);
}

void CHistoryView::timerEvent(QTimerEvent* event) {
  if (event->timerId() == focusTimer_.timerId()) {
    focusTimer_.stop();
    data().skipNextClick = 0;
  }
  CParentView::timerEvent(event);
}

void CHistoryView::Load() {
  ServiceRegister serviceRegister(localPath_, sharedUri_);
  records_ = serviceRegister.Query({}, &fromShared_);
  sharedConfigured_ = !serviceRegister.sharedUri().empty();
  loadError_ = serviceRegister.error().empty()
                   ? QString()
                   : Q(FormatText(TextOf(kUnreadable), {serviceRegister.error()}));
  FillList();
  update();
}

void CHistoryView::FillList() {
  shown_.clear();
  const bool all = allCards();
  for (const ServiceRecord& record : records_) {
    if (all || record.serial == serial_) shown_.push_back(record);
  }
  const auto word = [this](const std::string& value,
                           std::initializer_list<std::pair<const char*, unsigned>> words) {
    for (const auto& [key, id] : words) {
      if (value == key) return Text(id);
    }
    return Q(value);
  };
  list_->clear();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(shown_.size()));
  for (const ServiceRecord& r : shown_) {
    std::string package = r.package;
    for (const std::string* part : {&r.packageVersion, &r.language}) {
      if (!part->empty()) package += " " + *part;
    }
    const QStringList cells = {
        // To the minute: the seconds would cost the cause its room.
        Q(r.when).left(16).replace(u'T', u' '),
        Q(r.serial),
        word(r.action, {{record_action::kInstall, kActionInstall},
                        {record_action::kReinstall, kActionReinstall},
                        {record_action::kDelete, kActionDelete}}),
        Q(package),
        word(r.result, {{record_result::kInstalled, kResultInstalled},
                        {record_result::kFailed, kResultFailed},
                        {record_result::kDeleted, kResultDeleted},
                        {record_result::kInterrupted, kResultInterrupted}}),
        r.readBack == "none" ? QString()
                             : word(r.readBack, {{"card", kCheckedCard}, {"cache", kCheckedCache}}),
        Q(r.cause)};
    auto* item = new QTreeWidgetItem(cells);
    // A cut cell shows its whole text when pointed at; the package, where it
    // came from too.
    for (int c = 0; c < kColumns; ++c) item->setToolTip(c, cells[c]);
    item->setToolTip(kPackageColumn, cells[kPackageColumn] + u'\n' +
                                         Q(FormatText(TextOf(kSourceLine), {r.source})));
    items.push_back(item);
  }
  list_->addTopLevelItems(items);
  // Each column as wide as its widest cell, the package at most kLongColumn;
  // the cause takes the rest and shows what it cuts when pointed at.
  for (int c = 0; c + 1 < kColumns; ++c) {
    list_->resizeColumnToContents(c);
    int width = list_->columnWidth(c) + kColumnGap;
    if (c == kPackageColumn) width = std::min(width, kLongColumn);
    list_->setColumnWidth(c, width);
  }
  exportButton_->setEnabled(!shown_.empty());
}

void CHistoryView::ExportClicked() {
  const std::string name =
      allCards() ? "updatezantor-history.csv" : "updatezantor-history-" + serial_ + ".csv";
  // The dialog is the view's child: one closed as the view goes exports nothing.
  SaveFileAs(Text(kExportCaption).remove(QStringLiteral("...")).toStdString(),
             (QDir::homePath() + u'/').toStdString() + name, TextOf(kCsvFilter),
             [this](const std::string& path) { ExportTo(path); });
}

void CHistoryView::ExportTo(const std::string& path) {
  if (path.empty()) return;
  std::string error;
  AtomicReplaceOptions options;
  // The records name cards, hosts and users, as the register does.
  options.mode = 0600;
  if (!ReplaceFileAtomically(path, RecordsCsv(shown_), options, &error)) {
    ShowMessage(FormatText(TextOf(kNotWritten), {path, error}), TextOf(kApplicationTitle),
                MessageIcon::Error);
    return;
  }
  // The name only: the user has just chosen the folder, and a whole path
  // would not fit the line.
  statusText = Q(FormatText(TextOf(kExported), {std::to_string(shown_.size()),
                                                std::filesystem::path(path).filename().string()}));
  update();
}

QString CHistoryView::countText() const {
  if (!loadError_.isEmpty()) return loadError_;
  const unsigned id = fromShared_         ? kSharedCount
                      : sharedConfigured_ ? kUnreachableCount
                                          : kLocalCount;
  return Q(FormatText(TextOf(id), {std::to_string(shown_.size())}));
}

void CHistoryView::OnDraw(QPainter& painter) {
  painter.drawText(Edges(20, 56, 108, 76), Qt::AlignLeft | Qt::AlignVCenter, Text(kShowLabel));
  const QString count = countText();
  const QRect countBox = Edges(350, 56, 740, 76);
  painter.setPen(loadError_.isEmpty() ? QColor(Qt::black) : QColor(200, 0, 0));
  painter.drawText(countBox, Qt::AlignLeft | Qt::AlignVCenter,
                   painter.fontMetrics().elidedText(count, Qt::ElideRight, countBox.width()));
  if (!statusText.isEmpty()) {
    // As wide as the space between the two links.
    const QRect box = Edges(180, 496, 580, 516);
    painter.setPen(kStatusTextColor);
    painter.setFont(statusFont);
    painter.drawText(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(statusText, Qt::ElideMiddle, box.width()));
  }
  painter.setPen(Qt::white);
}

}  // namespace zantor
