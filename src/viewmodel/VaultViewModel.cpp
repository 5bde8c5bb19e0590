/*
 * Builds the view model's parts and keeps the state its screens bind to. The setters compare
 * first, store the value and then emit, so a repeated value is silent and a slot already reads the
 * new state. Failures of asynchronous and immediate work pass through attempt() and attemptNow()
 * into reportFailure(), which calls the given report or fills the error message. Error messages
 * are recognised by their text, so code that withdraws one first checks that it is still the one
 * shown.
 */
#include "VaultViewModel.h"

#include "ConfigStore.h"
#include "ViewModelTexts.h"
#include "WorkerTask.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPromise>
#include <QTimer>

const QString VaultViewModel::kQuickUnlockReason = QStringLiteral("解锁芸笥");

VaultViewModel::VaultViewModel(QObject* parent)
    : VaultViewModel(Options {}, parent)
{
}

VaultViewModel::VaultViewModel(Options options, QObject* parent)
    : QObject(parent)
    , m_biometrics(std::move(options.biometrics))
    , m_fileDialogs(std::move(options.fileDialogs))
    , m_clipboard(options.clipboard)
    , m_clipboardClearMs(options.clipboardClearMs)
{
    m_dataDir = options.dataDir;
    m_settings = new SettingsForm(this);
    connect(m_settings, &SettingsForm::changed, this, &VaultViewModel::emitQuickUnlockOffered);
    // Handed over as a function, so the history gets whatever session m_session holds at the time
    // of the call.
    m_history = new HistoryModel([this] { return m_session.get(); }, this);
    // A lock ends the history screen and forgets every version opened.
    connect(this, &VaultViewModel::lockedChanged, m_history, [this] {
        if (m_locked)
            m_history->reset();
    });
    m_list = new RecordListModel(this);
    m_shown = new RecordFilterModel(m_list, this);
    m_undoTimer = new QTimer(this);
    m_undoTimer->setSingleShot(true);
    connect(m_undoTimer, &QTimer::timeout, this, &VaultViewModel::clearUndo);
    // The gate must exist before canEvaluate() is called on it further down.
    if (!m_biometrics)
        m_biometrics = std::make_unique<UnavailableBiometricGate>();
    if (!m_fileDialogs)
        m_fileDialogs = std::make_unique<QtFileDialogs>();
    // The clipboard needs a QGuiApplication; under a plain QCoreApplication m_clipboard stays null
    // unless the options brought one.
    if (!m_clipboard && qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        m_clipboard = QGuiApplication::clipboard();

    m_clipboardTimer = new QTimer(this);
    m_clipboardTimer->setSingleShot(true);
    connect(m_clipboardTimer, &QTimer::timeout, this, &VaultViewModel::clearClipboardIfOurs);
    m_clipboardTicker = new QTimer(this);
    m_clipboardTicker->setInterval(1000);
    connect(m_clipboardTicker, &QTimer::timeout, this, &VaultViewModel::tickClipboard);
    m_otpTicker = new QTimer(this);
    m_otpTicker->setInterval(1000);
    connect(m_otpTicker, &QTimer::timeout, this, &VaultViewModel::tickOtp);
    // A secret must not outlive the program on the clipboard.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &VaultViewModel::clearClipboardIfOurs);

    m_biometryAvailable = m_biometrics->canEvaluate();
    if (!m_biometryAvailable)
        m_biometryReason = m_biometrics->unavailableReason();
    // Needs the biometry result from above. It is the value emitQuickUnlockOffered() compares
    // with, so the first signal marks a real change.
    m_lastQuickUnlockOffered = quickUnlockOffered();

    // Comes last, when the models, timers and gates are in place.
    if (options.autoInitialize)
        initialize();
}

VaultViewModel::~VaultViewModel()
{
    // The timers are child objects, deleted only later by ~QObject, so they still exist here.
    clearClipboardIfOurs();
}

// ---- state setters ----

void VaultViewModel::setConfig(const StorageConfig& cfg)
{
    m_settings->setConfig(cfg);
}

void VaultViewModel::setSearch(const QString& text)
{
    if (m_search == text)
        return;
    m_search = text;
    // The rows are filtered before the signals, so a slot that reads them gets the new result.
    m_shown->setSearch(text);
    emit searchChanged();
    emit filteredRecordsChanged();
}

void VaultViewModel::setLocked(bool on)
{
    if (m_locked == on)
        return;
    m_locked = on;
    emit lockedChanged();
    updateOtpTicker();
}

void VaultViewModel::setIsNew(bool on)
{
    if (m_isNew == on)
        return;
    m_isNew = on;
    emit isNewChanged();
    emitQuickUnlockOffered();
}

void VaultViewModel::setEnvelope(const std::optional<QString>& text)
{
    // No envelope and an empty one count as different, because the optional is compared too.
    if (m_envelope == text)
        return;
    m_envelope = text;
    emit envelopeChanged();
}

void VaultViewModel::setPassword(const QString& text)
{
    if (m_password == text)
        return;
    m_password = text;
    emit passwordChanged();
    dropAnsweredUnlockError();
}

void VaultViewModel::setConfirm(const QString& text)
{
    if (m_confirm == text)
        return;
    m_confirm = text;
    emit confirmChanged();
    dropAnsweredUnlockError();
}

void VaultViewModel::dropAnsweredUnlockError()
{
    // A request to type, a mismatch or a refused password is about what was typed then:
    // once the user types again it no longer describes the fields.
    if (m_errorMessage == VmText::kEnterPassword || m_errorMessage == VmText::kMismatch
        || m_errorMessage.startsWith(VmText::kDecryptFailedPrefix))
        setErrorMessage(QString());
}

void VaultViewModel::setStatus(const QString& text)
{
    if (m_status == text)
        return;
    m_status = text;
    emit statusChanged();
}

void VaultViewModel::setNotice(const QString& text, bool isError)
{
    if (m_notice == text && m_noticeIsError == isError)
        return;
    m_notice = text;
    m_noticeIsError = isError;
    emit noticeChanged();
}

void VaultViewModel::setErrorMessage(const QString& text)
{
    if (m_errorMessage == text)
        return;
    m_errorMessage = text;
    emit errorMessageChanged();
}

void VaultViewModel::setShowingSettings(bool on)
{
    if (m_showingSettings == on)
        return;
    if (on) {
        // What "取消" goes back to.
        m_settingsOnOpen = config();
        // The main screen's last result is not the settings' message.
        dropMainScreenError();
    }
    m_showingSettings = on;
    emit showingSettingsChanged();
}

void VaultViewModel::cancelSettings()
{
    // With the settings closed, m_settingsOnOpen is empty or stale and would overwrite the current
    // configuration.
    if (!m_showingSettings)
        return;
    setConfig(m_settingsOnOpen);
    // Takes back the test's verdict only while it is still shown; a different error stays.
    if (!m_testVerdict.isEmpty() && m_errorMessage == m_testVerdict)
        setErrorMessage(QString());
    m_testVerdict.clear();
    setShowingSettings(false);
}

bool VaultViewModel::errorIsNotice() const
{
    return m_errorMessage == VmText::kNoVaultFound;
}

void VaultViewModel::setShowingEditor(bool on)
{
    if (m_showingEditor == on)
        return;
    m_showingEditor = on;
    emit showingEditorChanged();
}

void VaultViewModel::setShowingCipher(bool on)
{
    if (m_showingCipher == on)
        return;
    m_showingCipher = on;
    emit showingCipherChanged();
}

void VaultViewModel::setBusy(bool on)
{
    if (m_busy == on)
        return;
    m_busy = on;
    emit busyChanged();
}


bool VaultViewModel::quickUnlockOffered() const
{
    return config().useTouchID && m_biometryAvailable && !m_isNew;
}

// Called after a change to anything quickUnlockOffered() depends on; it emits only when the
// combined answer flips. Turning useTouchID on without biometry, for example, stays silent.
void VaultViewModel::emitQuickUnlockOffered()
{
    const bool now = quickUnlockOffered();
    if (now == m_lastQuickUnlockOffered)
        return;
    m_lastQuickUnlockOffered = now;
    emit quickUnlockOfferedChanged();
}

// ---- failures ----

QCoro::Task<bool> VaultViewModel::attempt(QCoro::Task<> work, FailureReport report)
{
    QPointer<VaultViewModel> self(this);
    std::exception_ptr failure;
    try {
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    // The view model may have been destroyed during the await; from here on no member may be
    // touched without this test.
    if (!self)
        co_return false;
    if (!failure)
        co_return true;
    reportFailure(failure, report);
    co_return false;
}

// The counterpart of attempt() for work that finishes within the call, so references are enough
// and the object needs no watching.
bool VaultViewModel::attemptNow(const std::function<void()>& work, const FailureReport& report)
{
    try {
        work();
        return true;
    } catch (...) {
        reportFailure(std::current_exception(), report);
        return false;
    }
}

void VaultViewModel::reportFailure(std::exception_ptr failure, const FailureReport& report)
{
    const QString why = describeCurrentError(failure, VmText::kUnknownError);
    if (report)
        report(why);
    else
        setErrorMessage(why);
}

// Makes a report for attempt() or attemptNow(). `format` needs a %1 for the reason: "Copy failed:
// %1" with "disk full" shows "Copy failed: disk full". The text is remembered so that
// dropMainScreenError() can recognise it.
VaultViewModel::FailureReport VaultViewModel::onMainScreen(const QString& format)
{
    // The main screen's message line tells the outcome; the status line stays the sync's.
    return [this, format](const QString& why) {
        const QString text = format.arg(why);
        m_mainScreenError = text;
        setErrorMessage(text);
        setNotice(text, true);
    };
}

void VaultViewModel::dropMainScreenError()
{
    // A newer message from elsewhere stays; the remembered text is forgotten in either case.
    if (!m_mainScreenError.isEmpty() && m_errorMessage == m_mainScreenError)
        setErrorMessage(QString());
    m_mainScreenError.clear();
}
