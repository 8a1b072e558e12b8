// Owns the colour-balance panel's six settings, its form and the lists that drive them.
#pragma once

#include "driver-addons/Huetuner/BASetting.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

inline constexpr const char* CBSCKeyInstancePointer = "InstancePointer";
inline constexpr const char* CBSCKeySettingName = "SettingName";

class OmrelBASettingsCollectorRV1 {
public:
    // None without host or bundle, without either property list or printer description,
    // or when SettingInfo lacks one of the six settings or describes one badly.
    static std::unique_ptr<OmrelBASettingsCollectorRV1> create(pde::HostInfo* callback,
                                                               std::shared_ptr<const pdekit::Bundle> bundle);
    ~OmrelBASettingsCollectorRV1();

    // The form "ColorBalancePrint", loaded and wired once; none when an outlet is missing.
    QWidget* prepareView();
    void prepareForShow();
    void notifyUI();
    void checkSettingsValue();
    void UIItemActionListener(OmrelBAItemRV1* sender);
    bool getTicket();
    bool saveTicket();
    pde::Summary getSummaryInfo();

    // The six in the fixed order brightness, contrast, black, cyan, magenta, yellow.
    std::array<OmrelBAIntegerSettingRV1*, 6> six() const;

private:
    struct Row {
        const char* name;
        std::unique_ptr<OmrelBAIntegerSettingRV1> setting;
        std::unique_ptr<OmrelBAIntegerTextFieldItemRV1> text;
        std::unique_ptr<OmrelBAStepperItemRV1> stepper;
        std::unique_ptr<OmrelBALabelItemRV1> label, rangeLabel;
    };
    OmrelBASettingsCollectorRV1() = default;
    Row* row(const std::string& name);
    bool connectOutlets(QWidget* root);
    void CBSCInitializeView();
    pde::PrintSettings* settings() const { return callback_->printSettings(); }

    pde::HostInfo* callback_ = nullptr;
    std::shared_ptr<const pdekit::Bundle> bundle_;
    QPointer<QWidget> colorBalancePrintView_;
    std::unique_ptr<OmrelBABoxItemRV1> colorBalanceView_;
    std::unique_ptr<OmrelBASettingRV1> nonTargetSettings_;
    std::array<Row, 6> rows_{{{"Brightness", {}, {}, {}, {}, {}},
                              {"Contrast", {}, {}, {}, {}, {}},
                              {"Black", {}, {}, {}, {}, {}},
                              {"Cyan", {}, {}, {}, {}, {}},
                              {"Magenta", {}, {}, {}, {}, {}},
                              {"Yellow", {}, {}, {}, {}, {}}}};
    std::vector<OmrelBASettingRV1*> settingsList_;
    // SettingInfo's entries that name one of the six, in index order.
    std::vector<OmrelBAIntegerSettingRV1*> infoOrder_;
};
