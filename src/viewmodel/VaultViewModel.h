#pragma once

// VaultViewModel: the one object behind every screen.
//
// QML binding notes
// - The main screen's list is `shownRecords`, an item model (search applied, newest first)
//   with the roles recordId, title, category, username, secret, url, notes, updated and
//   revealed; a delegate declares them as required properties. Changes to the records
//   arrive as row inserts, removals, moves and data changes, so the list keeps its place.
//   `records` and `filteredRecords` give the same records as lists of maps.
// - `revealed` lists the ids shown in clear; rows read their own `revealed` role.
// - `editingRecord` is a QVariantMap (empty while no record is edited, see
//   hasEditingRecord). Bind an input as `text: vm.editingRecord.title` and write back
//   with `onTextEdited: vm.setEditingField("title", text)`; writes are dropped while
//   no record is edited.
// - `envelope` is the envelope text or "" when there is none; `hasEnvelope` tells
//   the two apart.
// - The settings screen binds the config fields one by one (provider, giteeApi,
//   giteeToken, ..., useTouchID); each is writable and nothing is saved until
//   saveSettings().
// - Asynchronous operations are started fire-and-forget by the Q_INVOKABLE methods;
//   C++ callers (tests) can await the ...Task() coroutines instead.

#include "HistoryModel.h"
#include "SettingsForm.h"
#include "StorageConfig.h"
#include "VaultSession.h"
#include "VaultEnvelope.h"
#include "VaultRecord.h"
#include "RecordListModel.h"
#include "ImportPlan.h"
#include "ExportFormats.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QWindow>
#include <QtQml/qqmlregistration.h>
#include <array>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QClipboard;
class QTimer;

template <typename T> class QPromise;

// "Can the fingerprint check run", "did it pass". evaluate() may throw a KrError
// (for instance when the user cancels the prompt); its description is shown.
class BiometricGate {
public:
    virtual ~BiometricGate() = default;
    virtual bool canEvaluate() = 0;
    // Why the last canEvaluate() said no, in the user's words; empty when it said yes.
    virtual QString unavailableReason() { return {}; }
    virtual QCoro::Task<bool> evaluate(QString reason) = 0;
};

// Stands in where the platform offers no fingerprint check: never available.
class UnavailableBiometricGate : public BiometricGate {
public:
    bool canEvaluate() override { return false; }
    QString unavailableReason() override;
    QCoro::Task<bool> evaluate(QString reason) override;
};

// Modal file choosers of the backup actions; none when the user cancels.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual std::optional<QString> saveFile(const QString& suggestedName) = 0;
    virtual std::optional<QString> openFile() = 0;
    // A file another password manager or a browser exported (CSV, XML or JSON).
    virtual std::optional<QString> openImportFile() { return openFile(); }
    // An image to read a QR code from.
    virtual std::optional<QString> openImage() { return std::nullopt; }
    // The window the dialogs belong to and stay above (the panel).
    virtual void setParentWindow(QWindow* window) { Q_UNUSED(window); }
};

// QFileDialog: the open dialog offers JSON files only.
class QtFileDialogs : public FileDialogs {
public:
    std::optional<QString> saveFile(const QString& suggestedName) override;
    std::optional<QString> openFile() override;
    std::optional<QString> openImportFile() override;
    std::optional<QString> openImage() override;
    void setParentWindow(QWindow* window) override { m_parent = window; }

private:
    std::optional<QString> run(bool save, const QString& suggestedName, const QString& filter);
    QPointer<QWindow> m_parent;
};

class VaultViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the program makes the one view model")
    // The tests' window on state no screen shows (tests/support/ViewModelTestKit.h).
    friend struct VaultViewModelProbe;

    // Vault state
    Q_PROPERTY(QVariantList records READ records NOTIFY recordsChanged)
    Q_PROPERTY(QVariantList filteredRecords READ filteredRecords NOTIFY filteredRecordsChanged)
    Q_PROPERTY(RecordFilterModel* shownRecords READ shownRecords CONSTANT)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(bool locked READ locked NOTIFY lockedChanged)
    Q_PROPERTY(bool isNew READ isNew NOTIFY isNewChanged)
    Q_PROPERTY(QString envelope READ envelope NOTIFY envelopeChanged)
    Q_PROPERTY(bool hasEnvelope READ hasEnvelope NOTIFY envelopeChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(QString confirm READ confirm WRITE setConfirm NOTIFY confirmChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    // errorMessage tells what to do next rather than what failed: not painted red.
    Q_PROPERTY(bool errorIsNotice READ errorIsNotice NOTIFY errorMessageChanged)
    Q_PROPERTY(bool showingSettings READ showingSettings WRITE setShowingSettings NOTIFY showingSettingsChanged)
    Q_PROPERTY(bool showingEditor READ showingEditor WRITE setShowingEditor NOTIFY showingEditorChanged)
    Q_PROPERTY(bool showingCipher READ showingCipher WRITE setShowingCipher NOTIFY showingCipherChanged)
    Q_PROPERTY(QVariantMap editingRecord READ editingRecordMap NOTIFY editingRecordChanged)
    Q_PROPERTY(bool hasEditingRecord READ hasEditingRecord NOTIFY editingRecordChanged)
    Q_PROPERTY(QStringList revealed READ revealed NOTIFY revealedChanged)
    Q_PROPERTY(bool biometryAvailable READ biometryAvailable NOTIFY biometryAvailableChanged)
    // Why the quick unlock cannot be used here; empty while it can.
    Q_PROPERTY(QString quickUnlockUnavailable READ quickUnlockUnavailable NOTIFY biometryAvailableChanged)
    // True while a password or fingerprint unlock runs; a second unlock is ignored then.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // True from the start of a password or fingerprint unlock until its list is shown or
    // it fails; lock() meanwhile ends it with the vault locked.
    Q_PROPERTY(bool unlocking READ unlocking NOTIFY unlockingChanged)
    // True while a write to the provider runs or waits for its turn.
    Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)
    // Where the changes stand against the provider: "synced", "pending", "offline" or
    // "failed", and the line the main screen and the tray tooltip show for it.
    Q_PROPERTY(QString syncState READ syncState NOTIFY syncStateChanged)
    Q_PROPERTY(QString syncMessage READ syncMessage NOTIFY syncStateChanged)
    // The last read of the provider failed: the unlock screen offers a retry, and
    // canUnlock says whether the local copy can be opened meanwhile.
    Q_PROPERTY(bool readFailed READ readFailed NOTIFY readStateChanged)
    Q_PROPERTY(bool canUnlock READ canUnlock NOTIFY readStateChanged)
    // "撤销" after a delete, for kUndoMs.
    Q_PROPERTY(bool canUndo READ canUndo NOTIFY undoChanged)
    Q_PROPERTY(QString undoText READ undoText NOTIFY undoChanged)
    // An import waits for the user's yes (confirmImport) or no (cancelImport).
    Q_PROPERTY(bool importPending READ importPending NOTIFY importPendingChanged)
    Q_PROPERTY(QString importQuestion READ importQuestion NOTIFY importPendingChanged)
    // An import from another password manager waits in its preview: confirmOtherImport()
    // or cancelOtherImport(). The preview's text, whether some rows match records already
    // here, and whether those are updated (else skipped).
    Q_PROPERTY(bool importPreviewPending READ importPreviewPending NOTIFY importPreviewChanged)
    Q_PROPERTY(QString importPreviewText READ importPreviewText NOTIFY importPreviewChanged)
    Q_PROPERTY(int importPreviewMatches READ importPreviewMatches NOTIFY importPreviewChanged)
    Q_PROPERTY(int importPreviewAdded READ importPreviewAdded NOTIFY importPreviewChanged)
    Q_PROPERTY(bool importUpdateMatches READ importUpdateMatches WRITE setImportUpdateMatches NOTIFY importPreviewChanged)
    // A plain export waits for the master password and the user's yes ("导出的文件不加密").
    Q_PROPERTY(bool plainExportPending READ plainExportPending NOTIFY plainExportChanged)
    Q_PROPERTY(QString plainExportFormat READ plainExportFormat NOTIFY plainExportChanged)
    // The unlock screen's quick-unlock button: useTouchID && biometryAvailable && !isNew.
    Q_PROPERTY(bool quickUnlockOffered READ quickUnlockOffered NOTIFY quickUnlockOfferedChanged)
    // The edited record is not in the vault yet (the editor's heading says so).
    Q_PROPERTY(bool editingIsNew READ editingIsNew NOTIFY editingRecordChanged)
    // True while a connection test runs; a second test is ignored then.
    Q_PROPERTY(bool testingConnection READ testingConnection NOTIFY testingConnectionChanged)
    // Seconds until a copied secret leaves the clipboard; 0 when none is there.
    Q_PROPERTY(int clipboardSecondsLeft READ clipboardSecondsLeft NOTIFY clipboardSecondsLeftChanged)
    // The main screen's message line: results of export and import; noticeIsError paints it red.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(bool noticeIsError READ noticeIsError NOTIFY noticeChanged)
    // One-time codes. The panel says whether it is shown (panelShown); while it is and the
    // vault is open, otpTime (seconds since 1970) moves on every second and rows showing a
    // code read otpCode(id, otpTime) and otpSecondsLeft(id, otpTime). Hidden or locked, no
    // timer runs (otpTicking).
    Q_PROPERTY(bool panelShown READ panelShown WRITE setPanelShown NOTIFY panelShownChanged)
    Q_PROPERTY(double otpTime READ otpTimeValue NOTIFY otpTimeChanged)
    Q_PROPERTY(bool otpTicking READ otpTicking NOTIFY otpTimeChanged)
    // Why the editor's one-time code was refused (shown beside the field), or empty.
    Q_PROPERTY(QString otpError READ otpError NOTIFY otpErrorChanged)
    // True while a QR code image is being read.
    Q_PROPERTY(bool readingQr READ readingQr NOTIFY readingQrChanged)

    // The storage settings the settings screen edits.
    Q_PROPERTY(SettingsForm* settings READ settings CONSTANT)
    // The vault's versions and "最近删除".
    Q_PROPERTY(HistoryModel* history READ history CONSTANT)

    // Changing the master password (the settings screen's form, unlocked only).
    Q_PROPERTY(bool changingPassword READ changingPassword NOTIFY passwordStateChanged)
    // The form's message line: what refused the change, or that it was made.
    Q_PROPERTY(QString passwordMessage READ passwordMessage NOTIFY passwordStateChanged)
    // The remote opens with another password than the one this session holds.
    Q_PROPERTY(bool passwordChangedElsewhere READ passwordChangedElsewhere NOTIFY passwordStateChanged)
    // Unsent changes sealed with a former password wait for it.
    Q_PROPERTY(bool hasUnmerged READ hasUnmerged NOTIFY passwordStateChanged)

public:
    struct Options {
        // Start initialize() from the constructor (production); tests await it themselves.
        bool autoInitialize = true;
        // Null: UnavailableBiometricGate / QtFileDialogs / QGuiApplication::clipboard().
        std::unique_ptr<BiometricGate> biometrics;
        std::unique_ptr<FileDialogs> fileDialogs;
        QClipboard* clipboard = nullptr;
        // How long a copied secret stays on the clipboard.
        int clipboardClearMs = 30000;
        // The local copies' folder; empty: the platform's per-user data location.
        QString dataDir;
    };

    // How long "撤销" stays offered after a delete, and how long after a delete
    // another delete is ignored (a second click landing on the row that slid up).
    static constexpr int kUndoMs = 10000;
    static constexpr int kDeleteGuardMs = 600;

    explicit VaultViewModel(QObject* parent = nullptr);
    explicit VaultViewModel(Options options, QObject* parent = nullptr);
    ~VaultViewModel() override;

    // Fixed texts used by more than one operation.
    static const QString kQuickUnlockReason; // "解锁芸笥"

    // ---- C++ view of the state ----
    const StorageConfig& config() const { return m_settings->config(); }
    void setConfig(const StorageConfig& cfg);
    const QList<VaultRecord>& recordList() const { return m_list->records(); }
    RecordListModel* recordModel() const { return m_list; }
    RecordFilterModel* shownRecords() const { return m_shown; }
    QList<VaultRecord> filteredRecordList() const;
    std::optional<QString> envelopeText() const { return m_envelope; }
    void setEditingRecord(const std::optional<VaultRecord>& record);
    QSet<QString> revealedSet() const { return m_list->revealedIds(); }
    int clipboardClearMs() const { return m_clipboardClearMs; }
    void setClipboardClearMs(int ms) { m_clipboardClearMs = ms; }

    // ---- property accessors ----
    QVariantList records() const;
    QVariantList filteredRecords() const;
    QString search() const { return m_search; }
    void setSearch(const QString& text);
    bool locked() const { return m_locked; }
    bool isNew() const { return m_isNew; }
    QString envelope() const { return m_envelope.value_or(QString()); }
    bool hasEnvelope() const { return m_envelope.has_value(); }
    QString password() const { return m_password; }
    void setPassword(const QString& text);
    QString confirm() const { return m_confirm; }
    void setConfirm(const QString& text);
    QString status() const { return m_status; }
    QString errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const QString& text);
    bool errorIsNotice() const;
    bool showingSettings() const { return m_showingSettings; }
    void setShowingSettings(bool on);
    bool showingEditor() const { return m_showingEditor; }
    void setShowingEditor(bool on);
    bool showingCipher() const { return m_showingCipher; }
    void setShowingCipher(bool on);
    QVariantMap editingRecordMap() const;
    bool hasEditingRecord() const { return m_editingRecord.has_value(); }
    QStringList revealed() const;
    bool biometryAvailable() const { return m_biometryAvailable; }
    QString quickUnlockUnavailable() const;
    bool busy() const { return m_busy; }
    bool unlocking() const { return m_unlocking > 0; }
    bool syncing() const;
    QString syncState() const;
    QString syncMessage() const;
    bool readFailed() const;
    bool canUnlock() const;
    bool canUndo() const { return m_undoRecord.has_value() || m_undoImport.has_value(); }
    QString undoText() const;
    bool importPending() const { return m_importText.has_value(); }
    QString importQuestion() const;
    bool importPreviewPending() const { return m_importPlan.has_value(); }
    QString importPreviewText() const;
    int importPreviewMatches() const { return m_importPlan ? int(m_importPlan->matches.size()) : 0; }
    int importPreviewAdded() const { return m_importPlan ? int(m_importPlan->added.size()) : 0; }
    bool importUpdateMatches() const { return m_importUpdateMatches; }
    void setImportUpdateMatches(bool on);
    bool plainExportPending() const { return m_plainExport.has_value(); }
    QString plainExportFormat() const;
    // The open vault, or null before settings exist.
    VaultSession* session() const { return m_session.get(); }
    // Until no write to the provider runs, at most `timeoutMs`; true when idle.
    QCoro::Task<bool> flushTask(int timeoutMs);
    bool quickUnlockOffered() const;
    bool editingIsNew() const;
    bool testingConnection() const { return m_testingConnection; }
    int clipboardSecondsLeft() const { return m_clipboardSecondsLeft; }
    QString notice() const { return m_notice; }
    bool noticeIsError() const { return m_noticeIsError; }
    void setNotice(const QString& text, bool isError);
    bool panelShown() const { return m_panelShown; }
    void setPanelShown(bool shown);
    qint64 otpTime() const { return m_otpTime; }
    // QML's number for it.
    double otpTimeValue() const { return double(m_otpTime); }
    bool otpTicking() const;
    QString otpError() const { return m_otpError; }
    bool readingQr() const { return m_readingQr; }
    // The editor's "读取二维码" with a chosen image; the code goes into the edited record.
    QCoro::Task<> readOtpQrTask(QString path);
    // Where the backup dialogs open (the panel).
    void setDialogParent(QWindow* window) { m_fileDialogs->setParentWindow(window); }

    SettingsForm* settings() const { return m_settings; }
    bool changingPassword() const { return m_changingPassword; }
    QString passwordMessage() const { return m_passwordMessage; }
    bool passwordChangedElsewhere() const;
    bool hasUnmerged() const;
    // One line under a new password: how hard it is to guess, roughly.
    static QString strengthOf(const QString& password);

    // The password operations, awaitable (tests); failures go to passwordMessage or errorMessage.
    QCoro::Task<> changePasswordTask(QString current, QString next, QString again);
    QCoro::Task<> adoptNewPasswordTask(QString next);
    QCoro::Task<> mergeFormerPasswordTask(QString former);
    HistoryModel* history() const { return m_history; }

    // ---- asynchronous operations (C++; none raises except persist()) ----
    QCoro::Task<> initialize();
    QCoro::Task<> loadEnvelope();
    QCoro::Task<> unlockTask();
    QCoro::Task<> unlockWithTouchIDTask();
    QCoro::Task<> testConnectionTask();
    // saveSettings() including the fetch it starts.
    QCoro::Task<> saveSettingsTask();
    // clearSettings() including the keychain removal.
    QCoro::Task<> clearSettingsTask();
    // importBackup(): the file chosen and checked; the upload waits for confirmImport().
    QCoro::Task<> importBackupTask();
    // confirmImport() including the upload.
    QCoro::Task<> confirmImportTask();
    // importFromOther(): the file chosen, read and compared with the vault; nothing changes
    // before confirmOtherImport(). `path` empty: the open dialog asks.
    QCoro::Task<> importFromOtherTask(QString path = {}, Transfer::Format format = Transfer::Format::Auto);
    // confirmPlainExport(): the password checked on a worker, then the file written.
    QCoro::Task<> confirmPlainExportTask(QString password);
    // Merges with the provider and writes what is pending; raises when that fails.
    QCoro::Task<> persist();

    // Record operations taking C++ values.
    void saveRecord(const VaultRecord& record);
    void deleteRecord(const QString& id);
    void copySecret(const QString& secret);

public slots:
    // ---- QML entry points ----
    Q_INVOKABLE void unlock();
    Q_INVOKABLE void unlockWithTouchID();
    Q_INVOKABLE void changePassword(const QString& current, const QString& next, const QString& again);
    Q_INVOKABLE QString passwordStrength(const QString& password) const { return strengthOf(password); }
    // The new password of a vault changed on another machine (main screen).
    Q_INVOKABLE void adoptNewPassword(const QString& next);
    // The former password, for unsent changes sealed with it (main screen).
    Q_INVOKABLE void mergeFormerPassword(const QString& former);
    Q_INVOKABLE void lock();
    Q_INVOKABLE void testConnection();
    Q_INVOKABLE void saveSettings();
    Q_INVOKABLE void clearSettings();
    // Settings "取消": the values as they were when the screen opened, without the
    // connection test's verdict.
    Q_INVOKABLE void cancelSettings();

    // Main screen "新增": a fresh record into editingRecord, editor shown.
    Q_INVOKABLE void newRecord();
    // Main screen "编辑": a copy of the record (map or id) into editingRecord, editor shown.
    Q_INVOKABLE void editRecord(const QVariant& recordOrId);
    // Editor input: writes one of title, category, username, secret, url, notes.
    Q_INVOKABLE void setEditingField(const QString& name, const QString& value);
    // Editor "生成": a fresh password into the edited record's secret.
    Q_INVOKABLE void generateIntoEditing();
    // Editor "保存": stamps `updated` on a copy of editingRecord and saves it.
    Q_INVOKABLE void saveEditing();
    // Editor "取消".
    Q_INVOKABLE void cancelEditing();

    Q_INVOKABLE void saveRecord(const QVariantMap& record);
    // A record map or an id.
    Q_INVOKABLE void deleteRecord(const QVariant& recordOrId);
    Q_INVOKABLE void toggleReveal(const QString& id);
    Q_INVOKABLE bool isRevealed(const QString& id) const;
    // A record map or the secret text.
    Q_INVOKABLE void copySecret(const QVariant& recordOrSecret);
    // The secret of the record with this id: the screens never hold the secret to copy it.
    Q_INVOKABLE void copySecretOf(const QString& id);
    // A record map or the account text; an account is no secret and is not cleared later.
    Q_INVOKABLE void copyAccount(const QVariant& recordOrAccount);
    Q_INVOKABLE QString generatePassword() const;

    // The current code of the record with this id at `time` (otpTime), "" without one, and
    // "无效" when its key cannot be read; the seconds until it changes (0 without a code).
    Q_INVOKABLE QString otpCode(const QString& id, double time) const;
    Q_INVOKABLE int otpSecondsLeft(const QString& id, double time) const;
    // The current code onto the clipboard, cleared like a copied secret.
    Q_INVOKABLE void copyOtpOf(const QString& id);
    // Editor: a QR code image chosen in a dialog, read into the edited record's `otp`.
    Q_INVOKABLE void readOtpQr();

    Q_INVOKABLE void exportBackup();
    Q_INVOKABLE void importBackup();
    Q_INVOKABLE void confirmImport();
    Q_INVOKABLE void cancelImport();
    // "导入" → "从其他密码管理器导入…": a file of KeePassXC, Bitwarden or a browser, previewed.
    Q_INVOKABLE void importFromOther();
    // The preview's "导入": the records added (and the matches updated, when chosen) as one
    // change, taken back as a whole with "撤销".
    Q_INVOKABLE void confirmOtherImport();
    Q_INVOKABLE void cancelOtherImport();
    // "导出" → "导出为 KeePass XML…" ("keepass-xml") or "导出为 CSV…" ("csv"): asks for the
    // master password and a yes before the file in clear is written.
    Q_INVOKABLE void beginPlainExport(const QString& format);
    Q_INVOKABLE void confirmPlainExport(const QString& password);
    Q_INVOKABLE void cancelPlainExport();
    // Main screen "重试": merge and write now.
    Q_INVOKABLE void retrySync();
    // Unlock screen "重试": read the provider again.
    Q_INVOKABLE void retryRead();
    // Main screen "撤销": the last deleted record comes back, or the last import goes as a whole.
    Q_INVOKABLE void undoDelete();

signals:
    void recordsChanged();
    void filteredRecordsChanged();
    void searchChanged();
    void lockedChanged();
    void isNewChanged();
    void envelopeChanged();
    void passwordChanged();
    void confirmChanged();
    void statusChanged();
    void errorMessageChanged();
    void showingSettingsChanged();
    void showingEditorChanged();
    void showingCipherChanged();
    void editingRecordChanged();
    void revealedChanged();
    void biometryAvailableChanged();
    void busyChanged();
    void unlockingChanged();
    void syncingChanged();
    void quickUnlockOfferedChanged();
    void testingConnectionChanged();
    void clipboardSecondsLeftChanged();
    void noticeChanged();
    void syncStateChanged();
    void readStateChanged();
    void undoChanged();
    void importPendingChanged();
    void importPreviewChanged();
    void plainExportChanged();
    void passwordStateChanged();
    void panelShownChanged();
    void otpTimeChanged();
    void otpErrorChanged();
    void readingQrChanged();
    // A save added a record to shownRecords or moved it there (a new stamp sorts it
    // first); `row` is its place now, so the list can bring it into sight.
    void savedRecordMoved(int row);

private:
    // Setters of the read-only fields; each emits only on a real change.
    // Tells the screens' list adapters that the records changed.
    void emitRecordsChanged();
    void setLocked(bool on);
    void setIsNew(bool on);
    void setEnvelope(const std::optional<QString>& text);
    void setStatus(const QString& text);
    void setBusy(bool on);
    void dropAnsweredUnlockError();
    // A main-screen failure that also went to errorMessage leaves it when that screen does.
    void dropMainScreenError();
    // Busy until the returned guard ends (unless the view model has gone by then).
    [[nodiscard]] auto beginBusy()
    {
        setBusy(true);
        return qScopeGuard([self = QPointer<VaultViewModel>(this)] {
            if (self)
                self->setBusy(false);
        });
    }
    void emitQuickUnlockOffered();

    // Private operations
    QCoro::Task<> authenticateWithBiometry();
    // Asks the gate again whether it can run; updates biometryAvailable.
    bool refreshBiometry();
    // After a password unlock with the switch on: into the keyring once the gate has passed
    // on this installation. False when the keyring refused (the vault stays locked);
    // `notRemembered` says why nothing was stored otherwise.
    QCoro::Task<bool> rememberPassword(QString typed, QString* notRemembered);
    // The remembered password and the mark of the passed gate go.
    static void forgetRememberedPassword(const QString& dataDir);
    static QString encodeEnvelope(const VaultEnvelope& envelope);

    // The one way an operation's failure reaches the screen. `attempt` awaits `work`; when
    // it throws and this view model still lives, `report` gets the error's description
    // (without one, it goes to errorMessage). True when the work succeeded and this view
    // model still lives: the caller goes on. A catch block cannot await, hence the wrapper.
    using FailureReport = std::function<void(const QString& why)>;
    QCoro::Task<bool> attempt(QCoro::Task<> work, FailureReport report = {});
    // The same for work that does not wait.
    bool attemptNow(const std::function<void()>& work, const FailureReport& report = {});
    // A report for the main screen's message line: `format` with the description as %1.
    FailureReport onMainScreen(const QString& format);
    void reportFailure(std::exception_ptr failure, const FailureReport& report);

    // The session of the configured target, made on first need.
    VaultSession& ensureSession();
    void attachSession();
    void takeSessionRecords();
    void applyReadOutcome();
    QCoro::Task<> openSession(QString password);
    // Unlocking until the returned guard ends; the count of locks when it began tells
    // whether one came meanwhile (lockedSince).
    [[nodiscard]] auto beginUnlocking()
    {
        if (m_unlocking++ == 0)
            emit unlockingChanged();
        return qScopeGuard([self = QPointer<VaultViewModel>(this)] {
            if (self && --self->m_unlocking == 0)
                emit self->unlockingChanged();
        });
    }
    bool lockedSince(quint64 locks) const { return m_locks != locks; }
    // The session's records become the list, prepared on a worker, then the main screen.
    // False when a lock came first (or this view model has gone): the vault stays locked.
    QCoro::Task<bool> finishUnlock(bool clearConfirm, quint64 locks);
    void clearUndo();
    void undoImport();

    // A record map from QML as a record: the stored record of its id with the map's fields.
    VaultRecord recordFromMap(const QVariantMap& map) const;

    void clearClipboardIfOurs();
    // The copy countdown owns the status line while our secret is on the clipboard.
    bool showingCopyCountdown() const;
    // The status line after an operation's own text: the sync's word while unlocked.
    void showSyncStatus();
    void tickClipboard();
    void setClipboardSecondsLeft(int seconds);
    // Puts a secret text on the clipboard for m_clipboardClearMs; `what` starts the status
    // ("已复制密码", "已复制验证码").
    void copyToClipboard(const QString& text, const QString& what);
    // The one-time code timer runs while the panel is shown and the vault open.
    void updateOtpTicker();
    void tickOtp();
    void setOtpError(const QString& text);

    SettingsForm* m_settings = nullptr;
    HistoryModel* m_history = nullptr;
    // The records as the session holds them, and the main screen's rows over them.
    RecordListModel* m_list = nullptr;
    RecordFilterModel* m_shown = nullptr;
    std::optional<QString> m_envelope;
    bool m_locked = true;
    bool m_isNew = false;
    QString m_password;
    QString m_confirm;
    QString m_status;
    QString m_errorMessage;
    bool m_showingSettings = false;
    bool m_showingEditor = false;
    std::optional<VaultRecord> m_editingRecord;
    QString m_search;
    bool m_showingCipher = false;
    bool m_biometryAvailable = false;
    QString m_biometryReason;
    std::optional<QString> m_sessionPassword;
    bool m_busy = false;
    bool m_lastQuickUnlockOffered = false;
    int m_unlocking = 0;
    // Counts lock(): an unlock that sees it move ends with the vault locked.
    quint64 m_locks = 0;

    std::unique_ptr<VaultSession> m_session;
    QString m_dataDir;
    std::optional<VaultRecord> m_undoRecord;
    QTimer* m_undoTimer = nullptr;
    QElapsedTimer m_lastDelete;
    std::optional<QString> m_importText;
    // The import from another program waiting in its preview, and the file it came from.
    std::optional<Transfer::Plan> m_importPlan;
    // The file as read: the plan is made again at the yes, against the records as they are then.
    std::optional<Transfer::Parsed> m_importParsed;
    QString m_importPlanFile;
    bool m_importUpdateMatches = false;
    // What "撤销" takes back after such an import: the ids it added, the records it changed as they were.
    struct ImportUndo {
        QStringList added;
        QList<VaultRecord> replaced;
        int count = 0;
    };
    std::optional<ImportUndo> m_undoImport;
    std::optional<Transfer::ExportFormat> m_plainExport;
    // Set while the view model itself changes the session's records: it updates its
    // rows itself instead of following the session's list.
    bool m_ownChange = false;
    struct OwnChange {
        bool& flag;
        explicit OwnChange(bool& f) : flag(f) { flag = true; }
        ~OwnChange() { flag = false; }
    };
    QString m_importName;

    std::unique_ptr<BiometricGate> m_biometrics;
    std::unique_ptr<FileDialogs> m_fileDialogs;
    QPointer<QClipboard> m_clipboard;
    QTimer* m_clipboardTimer = nullptr;
    QTimer* m_clipboardTicker = nullptr;
    int m_clipboardSecondsLeft = 0;
    bool m_testingConnection = false;
    // The last connection test's verdict, dropped with the settings' "取消".
    QString m_testVerdict;
    QString m_mainScreenError;
    // The settings as the settings screen found them when it opened.
    StorageConfig m_settingsOnOpen;
    QString m_notice;
    bool m_noticeIsError = false;
    std::optional<QString> m_copiedSecret;
    // The status text of what is on the clipboard now.
    QString m_copiedWhat;
    int m_clipboardClearMs = 30000;
    bool m_changingPassword = false;
    QString m_passwordMessage;
    void setPasswordMessage(const QString& text);
    // The remembered password follows a new one; a failure is said on the form.
    QCoro::Task<> rememberNewPassword(QString next);
    bool m_panelShown = false;
    QTimer* m_otpTicker = nullptr;
    qint64 m_otpTime = 0;
    QString m_otpError;
    bool m_readingQr = false;
};
