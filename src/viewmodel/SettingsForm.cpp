/*
 * Stores a storage configuration and signals changed() when it differs.
 */
#include "SettingsForm.h"

void SettingsForm::setConfig(const StorageConfig& cfg)
{
    if (m_cfg == cfg)
        return;
    m_cfg = cfg;
    emit changed();
}
