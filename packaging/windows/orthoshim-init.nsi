; An example installer for orthoshim-init.exe, for a library's own installer to copy from. It
; installs the program beside its README and licence, runs it once, and reads its exit status
; the program's way: 1 means the settings file was written, 0 that a step failed. On 0 the user
; has already seen the program's one warning box, so the installer shows nothing more: it goes
; on, and notes the result in the details list and in install.log. The uninstaller removes what
; the installer put there and never the user's orthoshim.ini. A silent install (/S) does the same.
;
; Build it from the files of the Windows zip:
;   makensis -DSOURCE=<folder of the unpacked zip> -DOUTFILE=<installer.exe> orthoshim-init.nsi
; SOURCE defaults to the folder of this script, OUTFILE to orthoshim-init-setup.exe there.
;
; Each run resets the five sections again: an installer whose upgrades must keep what the user
; changed there runs the program on a first install only.
;
; The settings file belongs to the user who runs the program: an installer elevated with another
; account's password writes that account's settings, not the user's. Users in that case run
; orthoshim-init.exe once themselves.

Unicode true
SetCompressor /SOLID lzma

!include LogicLib.nsh

!ifndef SOURCE
  !define SOURCE "."
!endif
!ifndef OUTFILE
  !define OUTFILE "orthoshim-init-setup.exe"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\orthoshim-init"

Name "orthoshim-init"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\orthoshim-init"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var settings_result

Section
  SetOutPath "$INSTDIR"
  File "${SOURCE}/orthoshim-init.exe"
  File "${SOURCE}/README.txt"
  File "${SOURCE}/LICENSE.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "orthoshim-init"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; Exit status 1 is success and 0 failure: the reverse of the usual rule.
  ClearErrors
  ExecWait '"$INSTDIR\orthoshim-init.exe"' $0
  ${If} ${Errors}
    StrCpy $settings_result "orthoshim-init.exe could not be started: the settings were not reset"
  ${ElseIf} $0 == 1
    StrCpy $settings_result "orthoshim-init.exe exit status 1: the settings were reset"
  ${Else}
    StrCpy $settings_result "orthoshim-init.exe exit status $0: the settings were not reset"
  ${EndIf}
  DetailPrint "$settings_result"
  FileOpen $1 "$INSTDIR\install.log" w
  FileWrite $1 "$settings_result$\r$\n"
  FileClose $1
SectionEnd

Section "Uninstall"
  ; Only the installer's own files: orthoshim.ini lives in the user's folders and stays.
  Delete "$INSTDIR\orthoshim-init.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\install.log"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
